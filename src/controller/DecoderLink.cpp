/*
 * Wires a decoder's keyframe requests and statistics back to its stream client through weak
 * references, so the callbacks never keep the client alive.
 */
#include "controller/DecoderLink.h"

#include "controller/StreamClient.h"
#include "controller/VideoDecoder.h"

namespace lumora {

void linkDecoderToClient(VideoDecoder& decoder, const std::shared_ptr<StreamClient>& client) {
  std::weak_ptr<StreamClient> weakClient = client;
  decoder.setOnKeyframeWanted([weakClient] {
    if (auto client = weakClient.lock()) client->send(StreamMessage::requestIDR, {});
  });
  decoder.setStatsSource([weakClient] {
    auto client = weakClient.lock();
    // A client that is gone reports zero size and zero round trip.
    return client ? std::make_pair(client->remoteSize.get(), client->rttMs.get())
                  : std::make_pair(std::pair<double, double>{0, 0}, 0.0);
  });
}

}  // namespace lumora
