# The direct UDP path: datagrams from the peer, replies to the reflector probe.
lumora_fuzz(datagram_pipe DatagramPipeFuzz.cpp lumora_p2p)
lumora_fuzz(reflector_reply ReflectorReplyFuzz.cpp lumora_p2p)
# The host's routing table, read for the interface of its default route.
lumora_fuzz(default_route DefaultRouteFuzz.cpp lumora_net)
