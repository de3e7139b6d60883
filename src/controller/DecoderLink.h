#pragma once
#include <memory>

namespace lumora {

class StreamClient;
class VideoDecoder;

// What a decoder needs back from the session it decodes: a keyframe when the
// picture is lost, and the host's size and round trip for the statistics line.
void linkDecoderToClient(VideoDecoder& decoder, const std::shared_ptr<StreamClient>& client);

}  // namespace lumora
