// The GPU path: the three planes as single-channel textures, converted by a
// fragment shader with the stream's matrix and range; bilinear chroma read
// at the luma position (centred chroma, as swscale's 4:2:0 is made).
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <string>

#include "ui/VideoSurface.h"

namespace lumora::ui {

namespace {

// Passes the quad's position through and hands its texture coordinate to the fragment shader.
constexpr const char* kVertex = R"(
attribute vec2 position;
attribute vec2 texcoord;
varying vec2 v;
void main() {
  v = texcoord;
  gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Samples one byte from each plane, subtracts the range offset, applies the colour matrix, and
// clamps to 0…1.
constexpr const char* kFragment = R"(
#ifdef GL_ES
precision highp float;
#endif
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform mat3 matrix;
uniform vec3 offset;
varying vec2 v;
void main() {
  vec3 yuv = vec3(texture2D(planeY, v).r, texture2D(planeU, v).r, texture2D(planeV, v).r);
  gl_FragColor = vec4(clamp(matrix * (yuv - offset), 0.0, 1.0), 1.0);
}
)";

class GlVideoSurface final : public QOpenGLWidget, public VideoSurface, protected QOpenGLFunctions {
 public:
  explicit GlVideoSurface(QWidget* parent) : QOpenGLWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }
  // The context must be current for glDeleteTextures; textures_[0] is non-zero only once
  // initializeGL has run.
  ~GlVideoSurface() override {
    makeCurrent();
    if (textures_[0]) glDeleteTextures(3, textures_);
    program_.reset();
    doneCurrent();
  }

  QWidget* widget() override { return this; }
  const char* kind() const override { return "gpu"; }
  int64_t painted() const override { return painted_; }

  // Only stores the picture and marks it fresh; the upload waits for paintGL, where the GL context
  // is current.
  void present(const Picture& picture) override {
    picture_ = picture;
    colour_ = yuvToRgb(picture.colour);
    fresh_ = true;
    update();
  }

  void setPictureRect(const QRect& rect) override {
    if (rect == rect_) return;
    rect_ = rect;
    update();
  }

 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex);
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragment);
    program_->bindAttributeLocation("position", 0);
    program_->bindAttributeLocation("texcoord", 1);
    // A failed link leaves program_ null, and paintGL then only clears to black.
    if (!program_->link()) program_.reset();
    glGenTextures(3, textures_);
    for (GLuint texture : textures_) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // New textures after context creation get the held picture uploaded on the next paint.
    fresh_ = picture_.has_value();
  }

  void paintGL() override {
    const qreal ratio = devicePixelRatioF();
    // The whole widget is cleared black first, and this clear provides the bars outside the
    // picture rectangle.
    glViewport(0, 0, GLsizei(width() * ratio), GLsizei(height() * ratio));
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!picture_ || !program_ || rect_.isEmpty()) return;
    if (fresh_) {
      upload();
      ++painted_;
    }
    // GL's origin is at the bottom left, so y is flipped: with height 600 and a rect at y 50 of
    // height 500, the viewport starts at 600−50−500 = 50. Every value is scaled to device pixels.
    glViewport(GLint(rect_.x() * ratio), GLint((height() - rect_.y() - rect_.height()) * ratio),
               GLsizei(rect_.width() * ratio), GLsizei(rect_.height() * ratio));
    program_->bind();
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
    }
    program_->setUniformValue("planeY", 0);
    program_->setUniformValue("planeU", 1);
    program_->setUniformValue("planeV", 2);
    // GLSL matrices are column-major.
    const auto& m = colour_.matrix;
    const GLfloat columns[9] = {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
    glUniformMatrix3fv(program_->uniformLocation("matrix"), 1, GL_FALSE, columns);
    program_->setUniformValue("offset", colour_.offset[0], colour_.offset[1], colour_.offset[2]);
    // Four interleaved vertices of x, y, s, t with a 16-byte stride. Screen top (y = 1) maps to t
    // = 0, so each plane's first row is drawn at the top.
    static const GLfloat kQuad[] = {-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, 1, 1, 1, 0};
    program_->enableAttributeArray(0);
    program_->enableAttributeArray(1);
    program_->setAttributeArray(0, GL_FLOAT, kQuad, 2, 4 * sizeof(GLfloat));
    program_->setAttributeArray(1, GL_FLOAT, kQuad + 2, 2, 4 * sizeof(GLfloat));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray(0);
    program_->disableAttributeArray(1);
    program_->release();
  }

 private:
  void upload() {
    fresh_ = false;
    const Picture& p = *picture_;
    // Chroma planes are half size rounded up: a width of 1921 gives 961.
    const int widths[3] = {p.width, (p.width + 1) / 2, (p.width + 1) / 2};
    const int heights[3] = {p.height, (p.height + 1) / 2, (p.height + 1) / 2};
    // Rows of single bytes need not be 4-aligned, so unpacking is set to byte alignment.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      // The row length is the plane's stride, so padding bytes at each row's end are skipped.
      glPixelStorei(0x0CF2 /* GL_UNPACK_ROW_LENGTH */, p.strides[i]);
      // Storage is reallocated only when a plane's size changes; otherwise the existing texture is
      // overwritten.
      if (sizes_[i] != QSize(widths[i], heights[i])) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[i], heights[i], 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     p.planes[i]);
        sizes_[i] = QSize(widths[i], heights[i]);
      } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_LUMINANCE, GL_UNSIGNED_BYTE, p.planes[i]);
      }
    }
    // Resets the row length so other uploads in this context read tightly packed rows.
    glPixelStorei(0x0CF2, 0);
  }

  std::optional<Picture> picture_;
  YuvToRgb colour_ = yuvToRgb({});
  bool fresh_ = false;
  int64_t painted_ = 0;
  QRect rect_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  GLuint textures_[3] = {0, 0, 0};
  QSize sizes_[3];
};

enum class OpenGl { none, software, hardware };

// Probes with a throwaway context and offscreen surface, and classifies the renderer by known
// software-rasteriser names in its GL_RENDERER string.
OpenGl openGl() {
  QOpenGLContext context;
  if (!context.create()) return OpenGl::none;
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return OpenGl::none;
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const std::string renderer = name ? name : "";
  context.doneCurrent();
  for (const char* rasteriser : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
    if (renderer.find(rasteriser) != std::string::npos) return OpenGl::software;
  return OpenGl::hardware;
}

}  // namespace

// Defined alongside the CPU surface.
VideoSurface* makeCpuVideoSurface(QWidget* parent);

VideoSurface* makeVideoSurface(QWidget* parent) {
  // LUMORA_VIDEO=cpu always picks the CPU surface; "gpu" also accepts a software rasteriser, and
  // with no usable OpenGL both fall back to the CPU surface.
  const auto wanted = qgetenv("LUMORA_VIDEO");
  if (wanted == "cpu") return makeCpuVideoSurface(parent);
  // A software rasteriser runs the shader on the CPU and then composes the
  // whole window once more: there the CPU path costs less than half as much.
  const OpenGl gl = openGl();
  if (gl == OpenGl::hardware || (wanted == "gpu" && gl == OpenGl::software)) return new GlVideoSurface(parent);
  return makeCpuVideoSurface(parent);
}

}  // namespace lumora::ui
