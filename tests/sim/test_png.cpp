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
#include "cli_harness.h"
#include "front/png.h"
#include "front/screen.h"
#include "front/screen_output.h"
#include "test_dir.h"
#include "test_font.h"

using namespace zs;

namespace {

using test::testFont;

std::string tempPath(const std::string& name) { return test::testDir() + name; }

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

// Screenshots of a run at given times: the panel as it is at that simulated time, the one at
// time 0 as the hand-over leaves it.
TEST(PngScreenshot, RunShotsShowThePanelAtTheirTimes) {
  // Right after the hand-over: LCD select low, SPI on as master, one data byte 0xFF, which
  // inks the top 8 pixels of column 0 within a few microseconds.
  const std::string prog = test::writeProgram(
      "png_one_byte.zor", {0xE59F0028,    // ldr r0, =PIOA
                           0xE3A01B01,    // mov r1, #0x400 (PA10)
                           0xE5801034,    // str r1, [r0, #0x34]: PIO_CODR
                           0xE59F0020,    // ldr r0, =SPI
                           0xE3A01001,    // mov r1, #1
                           0xE5801004,    // str r1, [r0, #0x04]: SPI_MR master
                           0xE5801000,    // str r1, [r0]: SPI_CR enable
                           0xE3A01C01,    // mov r1, #0x100
                           0xE5801030,    // str r1, [r0, #0x30]: SPI_CSR0, SCBR 1
                           0xE3A010FF,    // mov r1, #0xFF
                           0xE580100C,    // str r1, [r0, #0x0C]: SPI_TDR
                           0xEAFFFFFE,    // b .
                           0xFFFFF400, 0xFFFE0000});
  struct Case { std::string file; bool ink; };
  const Case cases[] = {{tempPath("at_0.png"), false},
                        {tempPath("at_5ms.png"), true},
                        {tempPath("at_end.png"), true}};
  std::vector<std::unique_ptr<RunExtension>> ext;
  ext.push_back(makePngExtension());
  const test::CliResult r =
      test::cli({"run", prog, "--duration", "0.02", "--png-at", "0.005:" + cases[1].file,
                 "--png-at", "0:" + cases[0].file, "--png", cases[2].file},
                std::move(ext));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Panel p = readPanelPng(c.file);
    std::remove(c.file.c_str());
    EXPECT_EQ(panelPixel(p, 0, 0), c.ink);
    EXPECT_EQ(panelPixel(p, 0, 7), c.ink);
    EXPECT_FALSE(panelPixel(p, 1, 0));
  }
}

}  // namespace
