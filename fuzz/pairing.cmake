# The pairing server's handling of client messages.
if(TARGET lumora_pairing)
  lumora_fuzz(pairing_hub PairingHubFuzz.cpp lumora_pairing)
endif()
