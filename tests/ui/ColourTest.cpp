// A still picture with sharp colour edges, encoded by ffmpeg's own encoder,
// decoded by the controller's video path and painted by the window's video
// surface, read back from the X server: as close to the source as ffmpeg's
// own decode of the same stream.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <fstream>

#include "XProbe.h"
#include "support/XvfbDisplay.h"
#include "controller/VideoDecoder.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "ui/QtMainQueue.h"
#include "ui/VideoSurface.h"

namespace lumora {
namespace {

QImage colourEdges(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  const QRgb colours[] = {qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(0, 0, 255),   qRgb(255, 255, 0),
                          qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255), qRgb(0, 0, 0),
                          qRgb(200, 60, 30), qRgb(30, 90, 200)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Vertical stripes of odd widths over horizontal bands: edges on odd and even columns.
      const int stripe = (x / 23 + (y / 37) * 3) % 10;
      image.setPixel(x, y, colours[stripe]);
    }
  return image;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both painting paths: the GPU shader and the CPU conversion.
class VideoColour : public ::testing::TestWithParam<std::string> {};

TEST_P(VideoColour, PaintedPictureIsAsCloseToTheSourceAsFfmpegsOwnDecode) {
  test::XvfbDisplay xvfb(1024, 768);
  ASSERT_TRUE(xvfb.ok());
  test::TempFolder dir;
  const int w = 640, h = 360;
  const QImage source = colourEdges(w, h);
  const auto sourcePath = dir.path() / "source.png", stream = dir.path() / "stream.h264",
             ffmpegPath = dir.path() / "ffmpeg.png";
  ASSERT_TRUE(source.save(QString::fromStdString(sourcePath.string())));
  // BT.601, limited range, unsignalled: what an unspecified stream means.
  ASSERT_EQ(test::run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", sourcePath.string(), "-c:v", "libx264", "-tune", "zerolatency", "-crf",
                       "12", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264", stream.string()}),
            std::optional<int>(0));
  ASSERT_EQ(test::run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", stream.string(), "-frames:v", "1",
                       ffmpegPath.string()}),
            std::optional<int>(0));
  QImage ffmpegDecode(QString::fromStdString(ffmpegPath.string()));
  ASSERT_FALSE(ffmpegDecode.isNull());
  const double ffmpegPsnr = test::psnr(ffmpegDecode.convertToFormat(QImage::Format_RGB32), source);

  setenv("DISPLAY", xvfb.name().c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("LUMORA_VIDEO", GetParam().c_str(), 1);
  int argc = 1;
  char name[] = "colour-test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ui::QtMainQueue main(&app);
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  window.setGeometry(0, 0, w, h);
  auto* surface = ui::makeVideoSurface(&window);
  ASSERT_EQ(surface->kind(), GetParam()) << "no OpenGL on this Xvfb";
  surface->widget()->setGeometry(0, 0, w, h);
  surface->setPictureRect(QRect(0, 0, w, h));
  window.show();

  auto decoder = VideoDecoder::create(main, makeFfmpegDecoder());
  bool shown = false;
  decoder->setOnPicture([&](const Picture& picture) {
    surface->present(picture);
    shown = true;
  });
  const auto bytes = readFile(stream);
  decoder->parameters(bytes);
  std::vector<uint8_t> frame(8, 0);
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  decoder->frame(frame);
  // The picture comes from the decoder's worker through the main queue: wait
  // for that event, bounded by a 10 s guard whose own event ends the wait.
  QTimer guard;
  guard.setSingleShot(true);
  guard.start(10'000);
  while (!shown && guard.isActive()) app.processEvents(QEventLoop::WaitForMoreEvents);
  ASSERT_TRUE(shown);

  // Read the screen until the painted picture is there.
  QImage painted;
  double oursPsnr = 0;
  for (int i = 0; i < 100 && oursPsnr < ffmpegPsnr - 0.5; ++i) {
    app.processEvents(QEventLoop::AllEvents, 50);
    test::XClient x(xvfb.name());
    painted = x.grab(0, 0, w, h);
    oursPsnr = test::psnr(painted, source);
  }
  painted.save(QString::fromStdString((dir.path() / "painted.png").string()));
  EXPECT_GE(oursPsnr, ffmpegPsnr - 0.5) << "ffmpeg's decode " << ffmpegPsnr << " dB, ours " << oursPsnr << " dB";
  std::cout << GetParam() << " colour edges: ffmpeg " << ffmpegPsnr << " dB, window " << oursPsnr << " dB" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Paths, VideoColour, ::testing::Values("gpu", "cpu"));

}  // namespace
}  // namespace lumora
