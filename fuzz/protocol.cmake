# Parsers of the session protocol: framing, the host hello, sealed envelopes.
lumora_fuzz(parse_frame ParseFrameFuzz.cpp lumora_protocol)
lumora_fuzz(parse_host_hello ParseHostHelloFuzz.cpp lumora_protocol)
lumora_fuzz(open_sealed OpenSealedFuzz.cpp lumora_protocol)
lumora_fuzz(parse_pake ParsePakeFuzz.cpp lumora_protocol)
