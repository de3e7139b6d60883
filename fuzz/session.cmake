# What a controller sends to the host, through the stream server's receive
# loop and dispatch, before and after a genuine handshake.
lumora_fuzz(host_session HostSessionFuzz.cpp lumora_host)
# What a host sends to the controller, through the stream client.
lumora_fuzz(client_session ClientSessionFuzz.cpp lumora_controller)
