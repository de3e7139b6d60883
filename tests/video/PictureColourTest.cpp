#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/AnnexB.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

// A still with hard colour edges, encoded by the ffmpeg command line (not by
// us), decoded by our decoder and turned into RGB by our conversion: it must
// come as close to the source as ffmpeg's own decode of the same stream.
namespace lumora {
namespace {

constexpr int kWidth = 320, kHeight = 240;

std::vector<uint8_t> sharpColours() {
  static const uint8_t palette[][3] = {{230, 20, 20}, {20, 200, 40},  {30, 40, 220}, {250, 230, 30},
                                       {20, 220, 230}, {220, 30, 210}, {255, 255, 255}, {10, 10, 10}};
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Stripes 5 to 12 pixels wide on top, blocks of 9 below: edges at every phase of the chroma grid.
      const int band = y < kHeight / 2 ? (x / (5 + (x / 40) % 8)) : (x / 9 + y / 9);
      const auto* colour = palette[band % 8];
      std::copy_n(colour, 3, rgb.data() + (static_cast<size_t>(y) * kWidth + x) * 3);
    }
  return rgb;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ffmpeg command line, found on $PATH.
std::string ffmpegPath() {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  std::string folder;
  while (std::getline(path, folder, ':'))
    if (access((folder + "/ffmpeg").c_str(), X_OK) == 0) return folder + "/ffmpeg";
  return "ffmpeg";
}

bool ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {ffmpegPath(), "-nostdin", "-loglevel", "error", "-y"});
  test::ChildProcess process(arguments);
  return process.started() && process.wait(std::chrono::seconds(60)) == 0;
}

// Our decoder on a raw H.264 elementary stream of one picture.
std::optional<Picture> decodeStill(const std::vector<uint8_t>& stream) {
  VideoFormat format;
  Bytes accessUnit;
  for (auto unit : splitEncoderOutput(stream)) {
    if (unit.empty()) continue;
    const int type = unit[0] & 0x1F;
    if (type == 7) format.sps.assign(unit.begin(), unit.end());
    else if (type == 8) format.pps.assign(unit.begin(), unit.end());
    else appendWithStartCode(accessUnit, unit);
  }
  auto decoder = makeFfmpegDecoder();
  std::optional<Picture> picture;
  if (!decoder->configure(format) || !decoder->decode(accessUnit, picture)) return std::nullopt;
  return picture;
}

TEST(PictureColour, ConversionHonoursTheStreamsMatrixAndRangeAndUpsamplesChroma) {
  struct Case {
    std::string name;
    std::string matrix, range;          // what ffmpeg encodes with
    std::vector<std::string> tags;      // what the stream says about it
    PictureColour expected;
  };
  const std::vector<Case> cases = {
      {"unspecified (BT.601 limited)", "bt601", "tv", {}, {ColourMatrix::bt601, false}},
      {"BT.709 limited", "bt709", "tv", {"-colorspace", "bt709", "-color_range", "tv"}, {ColourMatrix::bt709, false}},
      {"BT.709 full", "bt709", "pc", {"-colorspace", "bt709", "-color_range", "pc"}, {ColourMatrix::bt709, true}},
      {"BT.601 full", "bt601", "pc", {"-colorspace", "smpte170m", "-color_range", "pc"}, {ColourMatrix::bt601, true}},
  };
  test::TempFolder folder;
  const auto source = sharpColours();
  const std::string ppm = folder / "source.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(source.size()));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = folder / "still.h264", reference = folder / "reference.rgb";
    std::vector<std::string> encode = {"-i", ppm, "-vf", "scale=out_color_matrix=" + c.matrix + ":out_range=" + c.range,
                                       "-pix_fmt", "yuv420p", "-c:v", "libx264", "-qp", "0", "-frames:v", "1"};
    encode.insert(encode.end(), c.tags.begin(), c.tags.end());
    encode.insert(encode.end(), {"-f", "h264", stream});
    ASSERT_TRUE(ffmpeg(encode));
    ASSERT_TRUE(ffmpeg({"-i", stream, "-f", "rawvideo", "-pix_fmt", "rgb24", reference}));

    auto picture = decodeStill(readAll(stream));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->colour, c.expected);
    const auto ours = pictureToRgb(*picture);
    const double theirs = psnr(readAll(reference), source);
    EXPECT_GT(theirs, 15.0);  // the reference itself is sound
    EXPECT_GE(psnr(ours, source), theirs - 0.5) << "ffmpeg's decode: " << theirs << " dB";
  }
}

}  // namespace
}  // namespace lumora
