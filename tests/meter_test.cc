#include "meter/meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/desktop-fake.h"
#include "meter/constants.h"

namespace rangemeter {
namespace {

const char kHint[] = "\n\nq: quit\n";

// The calls of each pass after the start-up, the 4096 pixel reads of a pass folded into one
// entry "ReadPixel <first x> <first y> x<count>".
std::vector<std::vector<std::string>> Passes() {
  const std::vector<std::string>& calls = Fake().calls;
  size_t k = 0;
  while (k < calls.size() && calls[k] != std::string("Print ") + kHint) {
    ++k;
  }
  std::vector<std::vector<std::string>> passes;
  std::vector<std::string> pass;
  for (++k; k < calls.size(); ++k) {
    if (calls[k].rfind("ReadPixel", 0) == 0) {
      size_t first = k;
      while (k + 1 < calls.size() && calls[k + 1].rfind("ReadPixel", 0) == 0) {
        ++k;
      }
      pass.push_back(calls[first] + " x" + std::to_string(k - first + 1));
      continue;
    }
    pass.push_back(calls[k]);
    if (calls[k].rfind("Pause", 0) == 0) {
      passes.push_back(pass);
      pass.clear();
    }
  }
  if (!pass.empty()) {
    passes.push_back(pass);  // the last pass, ended by the quit key
  }
  return passes;
}

// A gradient screen, value x / 4 + y / 2: a spot whose top-left corner is (x0, y0) has range
// (x0 + 63) / 4 - x0 / 4 + (y0 + 63) / 2 - y0 / 2, which is 46 at (68, 68) and 47 at (68, 69).
void ResetGradient() {
  ResetFake(400, 300, 0);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      SetFakePixel(x, y, static_cast<COLORREF>(x / 4 + y / 2));
    }
  }
}

// The program started with those arguments after its name.
int StartMeter(std::vector<const char*> arguments = {}) {
  arguments.insert(arguments.begin(), "rangemeter");
  return RunMeter(static_cast<int>(arguments.size()), arguments.data());
}

// Queues keys for the start of a given pass (counted from 0; pass 0 is queued at once).
void TypeAtPass(int pass, std::vector<int> keys) {
  if (pass == 0) {
    Fake().keys.insert(Fake().keys.end(), keys.begin(), keys.end());
    return;
  }
  auto previous = Fake().betweenPasses;
  Fake().betweenPasses = [previous, pass, keys](int ended) {
    if (previous) {
      previous(ended);
    }
    if (ended + 1 == pass) {
      Fake().keys.insert(Fake().keys.end(), keys.begin(), keys.end());
    }
  };
}

// The order within a pass, copy and then measure, is what the Linux binding's pixel reads rely on.
TEST(RunMeter, StartsUpThenCopiesEachSpotBeforeMeasuringIt) {
  ResetFake(1920, 1080, 0x808080);
  Fake().cursor = {700, 500};
  SetFakePixel(700 - 32 + 10, 500 - 32 + 20, 0x00C800);
  TypeAtPass(1, {113});

  EXPECT_EQ(StartMeter(), 0);

  const std::vector<std::string> startUp = {"GetScreenSize", "Print wx:1920,wy:1080\n",
                                            "OpenMagnifier", std::string("Print ") + kHint};
  ASSERT_GE(Fake().calls.size(), startUp.size());
  EXPECT_EQ(std::vector<std::string>(Fake().calls.begin(), Fake().calls.begin() + 4), startUp);
  const std::vector<std::vector<std::string>> passes = {
      {"PollKey", "ReadCursor", "CopyEnlarged 668 468", "ReadPixel 668 468 x4096", "PollRedraw",
       "Print   72\r", "Pause 500"},
      {"PollKey", "ReadKey", "FinishOutput"},
  };
  EXPECT_EQ(Passes(), passes);
  EXPECT_EQ(Fake().out, "wx:1920,wy:1080\n\n\nq: quit\n  72\r");
  EXPECT_EQ(Fake().err, "");
}

TEST(RunMeter, WindowFailureEndsWithStatusOneAndOneErrorLine) {
  ResetFake(640, 480, 0);
  Fake().windowFails = true;
  Fake().keys = {32, 32};

  EXPECT_EQ(StartMeter(), 1);

  EXPECT_EQ(Fake().out, "wx:640,wy:480\n");
  const std::string& err = Fake().err;
  EXPECT_NE(err.find("window"), std::string::npos) << err;
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  const std::vector<std::string> calls = {"GetScreenSize", "Print wx:640,wy:480\n", "OpenMagnifier",
                                          "PrintError " + err.substr(0, err.size() - 1)};
  EXPECT_EQ(Fake().calls, calls);
  EXPECT_EQ(Fake().keys.size(), 2u) << "no key is taken";
}

TEST(RunMeter, OutputThatCannotBeWrittenEndsWithStatusOneAfterQuit) {
  ResetFake(640, 480, 0x404040);
  Fake().cursor = {100, 100};
  TypeAtPass(1, {113});
  Fake().outputFails = true;

  EXPECT_EQ(StartMeter(), 1);

  // The output is written out once, after the loop; the fake's one line says why it failed.
  const std::vector<std::string>& calls = Fake().calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "FinishOutput"), 1);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 3], "ReadKey");
  EXPECT_EQ(calls[calls.size() - 2], "FinishOutput");
  EXPECT_EQ(calls.back().rfind("PrintError ", 0), 0u) << calls.back();
  EXPECT_EQ(Fake().out, std::string("wx:640,wy:480\n") + kHint + "   0\r");
}

TEST(RunMeter, QuitEndsThePassBeforeCopyAndMeasure) {
  ResetGradient();
  Fake().cursor = {100, 100};
  TypeAtPass(2, {113});

  EXPECT_EQ(StartMeter(), 0);

  std::vector<std::vector<std::string>> passes = Passes();
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[2], (std::vector<std::string>{"PollKey", "ReadKey", "FinishOutput"}));
  EXPECT_EQ(Fake().calls.back(), "FinishOutput");
  EXPECT_EQ(Fake().out, std::string("wx:400,wy:300\n") + kHint + "  46\r");
  EXPECT_FALSE(Fake().passLimitHit);
}

TEST(RunMeter, OnlyLowerCaseQQuitsAndOnlySpaceFreezes) {
  // Each code is typed before the second pass; the cursor moves every pass. A dropped code leaves
  // the loop following the cursor; q comes two passes later.
  const int dropped[] = {81, -1, 0, 224, 13, 27, 'a', 255, 113 + 256};
  for (int key : dropped) {
    ResetGradient();
    Fake().cursor = {100, 100};
    Fake().betweenPasses = [](int) { Fake().cursor.y += 1; };
    TypeAtPass(1, {key});
    TypeAtPass(3, {113});

    EXPECT_EQ(StartMeter(), 0) << key;

    std::vector<std::vector<std::string>> passes = Passes();
    ASSERT_EQ(passes.size(), 4u) << key;
    EXPECT_EQ(passes[1][0], "PollKey") << key;
    EXPECT_EQ(passes[1][1], "ReadKey") << key;
    for (int p = 0; p < 3; ++p) {
      const std::string origin = "CopyEnlarged 68 " + std::to_string(68 + p);
      EXPECT_NE(std::find(passes[p].begin(), passes[p].end(), origin), passes[p].end())
          << "key " << key << " pass " << p;
    }
    EXPECT_FALSE(Fake().passLimitHit) << key;
  }
}

TEST(RunMeter, TwoSpacesFreezeForExactlyOnePass) {
  ResetGradient();
  Fake().cursor = {100, 100};
  Fake().betweenPasses = [](int) { Fake().cursor.x += 10; };
  TypeAtPass(1, {32, 32});
  TypeAtPass(4, {113});

  EXPECT_EQ(StartMeter(), 0);

  std::vector<std::vector<std::string>> passes = Passes();
  ASSERT_EQ(passes.size(), 5u);
  // Pass 1 takes the first space and keeps the spot of pass 0; pass 2 takes the second space
  // and reads the cursor again in the same pass.
  const char* expected[] = {"ReadCursor|CopyEnlarged 68 68", "PollKey|ReadKey|CopyEnlarged 68 68",
                            "PollKey|ReadKey|ReadCursor|CopyEnlarged 88 68",
                            "PollKey|ReadCursor|CopyEnlarged 98 68"};
  for (int p = 0; p < 4; ++p) {
    std::string got;
    for (const std::string& call : passes[p]) {
      if (call == "PollKey" && p == 0)
        continue;
      if (call == "PollKey" || call == "ReadKey" || call == "ReadCursor" ||
          call.rfind("CopyEnlarged", 0) == 0) {
        got += (got.empty() ? "" : "|") + call;
      }
    }
    EXPECT_EQ(got, expected[p]) << "pass " << p;
  }
}

TEST(RunMeter, FrozenSpotIsStillCopiedAndMeasuredEveryPass) {
  ResetFake(400, 300, 0x202020);
  Fake().cursor = {100, 100};
  Fake().betweenPasses = [](int ended) {
    Fake().cursor = {300 - ended, 200};  // moves away over a flat part of the screen
    if (ended == 2) {
      SetFakePixel(68 + 40, 68 + 50, 0xFFFFFF);  // under the frozen spot
    }
    if (ended == 3) {
      SetFakePixel(68 + 40, 68 + 50, 0x202020);
    }
  };
  SetFakePixel(68, 68, 0x606060);
  TypeAtPass(1, {32});
  TypeAtPass(5, {113});

  EXPECT_EQ(StartMeter(), 0);

  std::vector<std::vector<std::string>> passes = Passes();
  ASSERT_EQ(passes.size(), 6u);
  for (int p = 0; p < 5; ++p) {
    EXPECT_NE(std::find(passes[p].begin(), passes[p].end(), "CopyEnlarged 68 68"), passes[p].end())
        << "pass " << p;
    EXPECT_NE(std::find(passes[p].begin(), passes[p].end(), "ReadPixel 68 68 x4096"),
              passes[p].end())
        << "pass " << p;
    EXPECT_EQ(std::count(passes[p].begin(), passes[p].end(), "ReadCursor"), p == 0 ? 1 : 0)
        << "pass " << p;
  }
  // 64 while frozen on the spot with one grey pixel, 223 with the white pixel, 64 again.
  EXPECT_EQ(Fake().out, std::string("wx:400,wy:300\n") + kHint + "  64\r 223\r  64\r");
}

TEST(RunMeter, SpaceWaitingAtTheFirstPassFreezesWhereTheCursorIs) {
  ResetGradient();
  Fake().cursor = {150, 120};
  Fake().betweenPasses = [](int) { Fake().cursor = {10, 10}; };
  TypeAtPass(0, {32});
  TypeAtPass(3, {113});

  EXPECT_EQ(StartMeter(), 0);

  std::vector<std::vector<std::string>> passes = Passes();
  ASSERT_EQ(passes.size(), 4u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_NE(std::find(passes[p].begin(), passes[p].end(), "CopyEnlarged 118 88"), passes[p].end())
        << "pass " << p;
  }
  EXPECT_EQ(std::count(Fake().calls.begin(), Fake().calls.end(), "ReadCursor"), 1);
}

TEST(RunMeter, TakesAtMostOneKeyCodePerPass) {
  ResetGradient();
  Fake().cursor = {100, 100};
  TypeAtPass(0, {'a', 224, 72, 32, 'b', 32, 113, 'c'});

  EXPECT_EQ(StartMeter(), 0);

  std::vector<std::vector<std::string>> passes = Passes();
  ASSERT_EQ(passes.size(), 7u) << "q is the seventh code";
  for (const std::vector<std::string>& pass : passes) {
    EXPECT_EQ(std::count(pass.begin(), pass.end(), "ReadKey"), 1);
  }
  EXPECT_EQ(Fake().keys, (std::deque<int>{'c'}));
}

TEST(RunMeter, PrintsAReadingOnlyWhenItChanges) {
  ResetGradient();
  Fake().cursor = {100, 100};
  // Cursor rows by pass: the same spot twice, a new one, back to the first: 46 46 47 46 46.
  const int rows[] = {100, 100, 101, 100, 100};
  Fake().betweenPasses = [rows](int ended) {
    if (ended + 1 < 5)
      Fake().cursor.y = rows[ended + 1];
  };
  TypeAtPass(5, {113});

  EXPECT_EQ(StartMeter(), 0);

  EXPECT_EQ(Fake().out, std::string("wx:400,wy:300\n") + kHint + "  46\r  47\r  46\r");
  std::vector<std::vector<std::string>> passes = Passes();
  ASSERT_EQ(passes.size(), 6u);
  for (int p = 0; p < 5; ++p) {
    // Every pass ends with its report, if any, and then one pause of 500 ms.
    ASSERT_GE(passes[p].size(), 2u);
    EXPECT_EQ(passes[p].back(), "Pause 500") << "pass " << p;
    EXPECT_EQ(std::count(passes[p].begin(), passes[p].end(), "Pause 500"), 1) << "pass " << p;
    bool printed = passes[p][passes[p].size() - 2].rfind("Print", 0) == 0;
    EXPECT_EQ(printed, p == 0 || p == 2 || p == 3) << "pass " << p;
  }
}

TEST(RunMeter, ARedrawPrintsTheReadingAgainOnceAtItsPass) {
  // Cursor rows by pass, and the passes at which the terminal has come back (a redraw is due):
  // 46 at rest, 47 where the spot moves; each reading at most once a pass.
  const struct {
    const char* name;
    std::vector<int> rows;
    std::vector<int> redraws;
    std::string readings;
  } cases[] = {
      {"the same reading, redrawn twice", {100, 100, 100, 100, 100}, {1, 3}, "  46\r  46\r  46\r"},
      {"redrawn at the first pass", {100, 100, 100}, {0}, "  46\r"},
      {"redrawn as the reading changes", {100, 101, 101, 101}, {1}, "  46\r  47\r"},
      {"redrawn on two passes in a row", {100, 100, 100, 101}, {1, 2}, "  46\r  46\r  46\r  47\r"},
  };
  for (const auto& c : cases) {
    ResetGradient();
    Fake().cursor = {100, c.rows[0]};
    std::vector<int> rows = c.rows;
    std::vector<int> redraws = c.redraws;
    Fake().redrawDue = std::count(redraws.begin(), redraws.end(), 0) != 0;
    Fake().betweenPasses = [rows, redraws](int ended) {
      int next = ended + 1;
      if (next < static_cast<int>(rows.size())) {
        Fake().cursor.y = rows[static_cast<size_t>(next)];
      }
      Fake().redrawDue = std::count(redraws.begin(), redraws.end(), next) != 0;
    };
    TypeAtPass(static_cast<int>(c.rows.size()), {113});

    EXPECT_EQ(StartMeter(), 0) << c.name;
    EXPECT_EQ(Fake().out, std::string("wx:400,wy:300\n") + kHint + c.readings) << c.name;
  }
}

TEST(RunMeter, SpotPastTheScreenEdgeCountsUnreadablePixels) {
  ResetFake(400, 300, 0x000000);
  Fake().cursor = {0, 0};  // three quarters of the spot lie off the screen
  TypeAtPass(1, {113});

  EXPECT_EQ(StartMeter(), 0);
  EXPECT_EQ(Fake().out, std::string("wx:400,wy:300\n") + kHint + " 255\r");
}

TEST(RunMeter, ReadingsAreFourColumnsWide) {
  const std::pair<COLORREF, const char*> cases[] = {
      {0x000000, "   0\r"}, {0x000009, "   9\r"}, {0x000063, "  99\r"}, {0x0000FF, " 255\r"}};
  for (const auto& c : cases) {
    ResetFake(200, 200, 0);
    SetFakePixel(100, 100, c.first);
    Fake().cursor = {100, 100};
    TypeAtPass(1, {113});
    EXPECT_EQ(StartMeter(), 0);
    EXPECT_EQ(Fake().out, std::string("wx:200,wy:200\n") + kHint + c.second);
  }
}

TEST(RunMeter, HelpAndVersionAnswerAloneWithStatusZero) {
  const struct {
    const char* option;
    const char* text;
  } cases[] = {{"--help", HelpText()}, {"--version", "rangemeter " RANGEMETER_VERSION "\n"}};
  for (const auto& c : cases) {
    ResetFake(640, 480, 0);
    EXPECT_EQ(StartMeter({c.option}), 0) << c.option;
    EXPECT_EQ(Fake().out, c.text);
    EXPECT_EQ(Fake().err, "") << c.option;
    // Neither the display nor the terminal: one write of the answer and nothing else.
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"PrintAnswer " + Fake().out}) << c.option;
  }
  EXPECT_EQ(Fake().out, "rangemeter " RANGEMETER_VERSION "\n");
}

TEST(RunMeter, HelpThatCannotBeWrittenEndsWithStatusOne) {
  ResetFake(640, 480, 0);
  Fake().outputFails = true;
  EXPECT_EQ(StartMeter({"--help"}), 1);
  EXPECT_EQ(Fake().err, "rangemeter: cannot write to standard output: No space left on device\n");
}

TEST(RunMeter, OptionsEndAtDoubleDashAndMayBeRepeated) {
  const std::string help = HelpText();
  const std::string version = "rangemeter " RANGEMETER_VERSION "\n";
  const std::string measured = std::string("wx:640,wy:480\n") + kHint + "   0\r";
  const struct {
    std::vector<const char*> arguments;
    std::string out;
  } cases[] = {
      {{"--"}, measured},
      {{"--help", "--help"}, help},
      {{"--version", "--version", "--version"}, version},
      {{"--help", "--"}, help},
      {{"--version", "--"}, version},
  };
  for (const auto& c : cases) {
    ResetFake(640, 480, 0);
    Fake().cursor = {100, 100};
    TypeAtPass(1, {113});
    EXPECT_EQ(StartMeter(c.arguments), 0) << c.arguments.size() << " " << c.arguments[0];
    EXPECT_EQ(Fake().out, c.out) << c.arguments.size() << " " << c.arguments[0];
    EXPECT_EQ(Fake().err, "") << c.arguments.size() << " " << c.arguments[0];
  }
}

TEST(RunMeter, AnyOtherArgumentIsAUsageErrorNamingItSafely) {
  const std::string tail = "'; try 'rangemeter --help'\n";
  const std::string unknown = "rangemeter: unknown option '";
  const std::string operand = "rangemeter: unexpected argument '";
  const std::string longArgument(200, 'a');
  const struct {
    std::vector<const char*> arguments;
    std::string err;
  } cases[] = {
      {{"-h"}, unknown + "-h" + tail},
      {{"--HELP"}, unknown + "--HELP" + tail},
      {{"--help=yes"}, unknown + "--help=yes" + tail},
      {{"---"}, unknown + "---" + tail},
      {{"file.txt"}, operand + "file.txt" + tail},
      {{""}, operand + tail},
      {{"-"}, operand + "-" + tail},
      {{"--version", "x"}, operand + "x" + tail},
      {{"-x", "--help"}, unknown + "-x" + tail},
      {{"--help", "-x"}, unknown + "-x" + tail},
      // After "--" every argument is an operand, an option's name too.
      {{"--", "x"}, operand + "x" + tail},
      {{"--", "--help"}, operand + "--help" + tail},
      {{"--", "--"}, operand + "--" + tail},
      {{"--help", "--", "-x"}, operand + "-x" + tail},
      {{"--help", "--version"}, "rangemeter: --help and --version cannot be given together\n"},
      {{"--version", "--", "--help"}, operand + "--help" + tail},
      // A format directive is only text; control characters and bytes outside ASCII are shown
      // escaped, so that an argument cannot drive the terminal that shows the message.
      {{"%s%n%x"}, operand + "%s%n%x" + tail},
      {{"\x1b]0;owned\x07\r\n"}, operand + "\\x1B]0;owned\\x07\\x0D\\x0A" + tail},
      {{"back\\slash"}, operand + "back\\x5Cslash" + tail},
      {{"\xc3\xa9\x9b"}, operand + "\\xC3\\xA9\\x9B" + tail},
      {{longArgument.c_str()}, operand + std::string(kShownArgumentBytes, 'a') + "..." + tail},
  };
  for (const auto& c : cases) {
    ResetFake(640, 480, 0);
    EXPECT_EQ(StartMeter(c.arguments), 2) << c.err;
    EXPECT_EQ(Fake().err, c.err);
    EXPECT_EQ(Fake().out, "");
    EXPECT_EQ(Fake().calls.size(), 1u) << "nothing but the line: " << c.err;
  }
}

}  // namespace
}  // namespace rangemeter
