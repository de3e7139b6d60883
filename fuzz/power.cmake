# Stored wake slots, the wake helper's arguments, hardware addresses.
lumora_fuzz(power_texts PowerTextsFuzz.cpp lumora_power)
