// Panel screenshots: written and read back at several scales, checked by decoding the text;
// I/O failures end in exceptions that name the file.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/lcd.h"
#include "front/png.h"
#include "front/screen.h"
#include "test_font.h"

using namespace zs;

namespace {

using test::testFont;

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "zs_png_" + std::to_string(::getpid()) + "_" + name;
}

std::string expectThrowMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error";
  return "";
}

TEST(PngScreenshot, WrittenPanelReadsBackToTheSameText) {
  Font font(testFont());
  Panel panel{};
  drawText(panel, font, {"Motor A:  -123", "", "~!@#$%^&*()_+{}|", "", "", "", "", "end"});
  panel[7][99] = 0xA5;  // pixels outside the text cells survive too
  ScreenText text = decode(panel, font);
  struct Case {
    unsigned scale;
    bool grid;
  } cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale * 10 + c.grid);
    std::string path = tempPath("roundtrip.png");
    writePanelPng(path, panel, {c.scale, c.grid});
    Panel back = readPanelPng(path);
    std::remove(path.c_str());
    EXPECT_EQ(decode(back, font), text);
    EXPECT_EQ(back, panel);
  }
}

TEST(PngScreenshot, FailuresNameTheFile) {
  Panel panel{};
  std::string bad = "/nonexistent-dir/screen.png";
  std::string msg = expectThrowMessage([&] { writePanelPng(bad, panel); });
  EXPECT_NE(msg.find(bad), std::string::npos) << msg;
  msg = expectThrowMessage([&] { readPanelPng(bad); });
  EXPECT_NE(msg.find(bad), std::string::npos) << msg;

  std::string notPng = tempPath("not.png");
  std::ofstream(notPng) << "plain text, not an image\n";
  msg = expectThrowMessage([&] { readPanelPng(notPng); });
  EXPECT_NE(msg.find(notPng), std::string::npos) << msg;
  EXPECT_NE(msg.find("not a PNG"), std::string::npos) << msg;
  std::remove(notPng.c_str());

  EXPECT_THROW(writePanelPng(tempPath("x.png"), panel, {0, false}), std::invalid_argument);
}

TEST(PngScreenshot, ImagesOfOtherSizesAreRejected) {
  struct Case {
    unsigned width, height;
  } cases[] = {{99, 64}, {200, 64}, {50, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width * 1000 + c.height);
    std::string path = tempPath("size.png");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = c.width;
    image.height = c.height;
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(c.width * c.height, 0x80);
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
    std::string msg = expectThrowMessage([&] { readPanelPng(path); });
    std::remove(path.c_str());
    EXPECT_NE(msg.find("100 x 64"), std::string::npos) << msg;
  }
}

}  // namespace
