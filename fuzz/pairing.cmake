# The pairing server's handling of client messages, and the forwarded-join check.
if(TARGET lumora_pairing)
  lumora_fuzz(pairing_hub PairingHubFuzz.cpp lumora_pairing)
  lumora_fuzz(forward_auth ForwardAuthFuzz.cpp lumora_pairing)
endif()
