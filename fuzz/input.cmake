# Peer input through the host's injector; command-line input steps.
lumora_fuzz(input InputFuzz.cpp lumora_host lumora_input_commands)
