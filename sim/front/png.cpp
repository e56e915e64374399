/*
 * Turns panel memory into an RGB image for libpng, to a file or to memory, and turns such an image
 * back into panel memory. Both writers get their pixels from panelPixels(), which also checks the
 * scale, and then describe them with panelImage(). The reader derives the scale from the image
 * size and samples one point per panel pixel. libpng failures are rethrown as exceptions carrying
 * its message.
 */
#include "front/png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zs {

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::runtime_error fileError(const std::string& what, const std::string& path,
                             const std::string& cause) {
  return std::runtime_error(what + " '" + path + "': " + cause);
}

// The weights add up to 1000, so the result runs from 0 to 255000 and needs no division; only
// comparisons use it.
unsigned luminance(const uint8_t* p) { return 299u * p[0] + 587u * p[1] + 114u * p[2]; }
unsigned luminance(Rgb c) {
  const uint8_t p[3] = {c.r, c.g, c.b};
  return luminance(p);
}

}  // namespace

namespace {

// The screenshot's RGB pixels, row by row.
std::vector<uint8_t> panelPixels(const Panel& panel, const PngOptions& options) {
  const unsigned s = options.scale;
  if (s < 1 || s > kPngMaxScale)
    throw std::invalid_argument("PNG scale " + std::to_string(s) + " outside 1.." +
                                std::to_string(kPngMaxScale));
  // Below scale 3 the lines would cover at least three quarters of a background square.
  const bool grid = options.grid && s >= 3;
  const unsigned width = kPanelColumns * s, height = kPanelRows * s;
  std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      Rgb c = kPngBackground;
      // Integer division finds the panel pixel and the remainder the place in its square: at scale
      // 4, image column 11 is panel column 2, remainder 3, which is a grid column. Ink is tested
      // first, so grid lines never cut into it.
      if (panelPixel(panel, x / s, y / s)) c = kPngInk;
      else if (grid && (x % s == s - 1 || y % s == s - 1)) c = kPngGrid;
      uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return pixels;
}

// Relies on panelPixels() having accepted the scale. libpng requires the structure zeroed and its
// version set before use.
png_image panelImage(const PngOptions& options) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kPanelColumns * options.scale;
  image.height = kPanelRows * options.scale;
  image.format = PNG_FORMAT_RGB;
  return image;
}

}  // namespace

std::vector<uint8_t> encodePanelPng(const Panel& panel, const PngOptions& options) {
  const std::vector<uint8_t> pixels = panelPixels(panel, options);
  png_image image = panelImage(options);
  png_alloc_size_t size = 0;
  // With no memory given, libpng only reports the size needed; the second call then writes into a
  // buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot encode PNG: " + msg);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot encode PNG: " + msg);
  }
  out.resize(size);
  return out;
}

void writePanelPng(const std::string& path, const Panel& panel, const PngOptions& options) {
  // Pixels come before fopen, so a bad scale throws without truncating an existing file.
  const std::vector<uint8_t> pixels = panelPixels(panel, options);
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) throw fileError("cannot write PNG file", path, std::strerror(errno));
  png_image image = panelImage(options);
  if (!png_image_write_to_stdio(&image, f.get(), 0, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    throw fileError("cannot write PNG file", path, msg);
  }
  // Released so that the result of fclose can be checked: buffered bytes may fail to reach the
  // disk as late as the flush or the close. errno is saved because fclose can change it.
  FILE* raw = f.release();
  if (std::fflush(raw) != 0 || std::ferror(raw)) {
    int e = errno;
    std::fclose(raw);
    throw fileError("cannot write PNG file", path, std::strerror(e));
  }
  if (std::fclose(raw) != 0) throw fileError("cannot write PNG file", path, std::strerror(errno));
}

Panel readPanelPng(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw fileError("cannot read PNG file", path, std::strerror(errno));
  png_byte signature[8];
  std::size_t got = std::fread(signature, 1, sizeof signature, f.get());
  if (got != sizeof signature && std::ferror(f.get()))
    throw fileError("cannot read PNG file", path, std::strerror(errno));
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
    throw fileError("cannot read PNG file", path, "not a PNG file");
  // The signature bytes were consumed above, and libpng expects to read them itself.
  std::rewind(f.get());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, f.get())) {
    std::string msg = image.message;
    png_image_free(&image);
    throw fileError("cannot read PNG file", path, msg);
  }
  const unsigned width = image.width, height = image.height;
  const unsigned s = width / kPanelColumns;
  // The width sets the scale and the height must agree: 400 x 256 gives 4, 400 x 250 is refused,
  // and a width under 100 gives 0.
  if (s == 0 || width != kPanelColumns * s || height != kPanelRows * s) {
    png_image_free(&image);
    throw fileError("not a panel screenshot", path,
                    std::to_string(width) + " x " + std::to_string(height) +
                        " pixels is not a multiple of 100 x 64");
  }
  // Set after the header is read and before the size is computed: it makes libpng convert other
  // colour formats to three bytes per pixel.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    throw fileError("cannot read PNG file", path, msg);
  }

  // Ink is 34468 and background 163340, so the threshold is 98904. The grid shade, 146867, lies
  // above it and reads as background.
  const unsigned threshold = (luminance(kPngInk) + luminance(kPngBackground)) / 2;
  // At scale 4 the sample is offset 1, so panel pixel (2, 1) is read at image column 9, row 5.
  // From scale 3 up the offset is below s - 1 and misses the grid lines.
  const unsigned centre = (s - 1) / 2;
  Panel panel{};
  for (unsigned y = 0; y < kPanelRows; ++y) {
    for (unsigned x = 0; x < kPanelColumns; ++x) {
      std::size_t px = static_cast<std::size_t>(y * s + centre) * width + (x * s + centre);
      setPanelPixel(panel, x, y, luminance(&pixels[px * 3]) < threshold);
    }
  }
  return panel;
}

}  // namespace zs
