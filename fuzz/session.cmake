# What a controller sends to the host, through the stream server's receive
# loop and dispatch, before and after a genuine handshake.
lumora_fuzz(host_session HostSessionFuzz.cpp lumora_host)
