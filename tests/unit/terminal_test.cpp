#include <gtest/gtest.h>

#include "runtime/functions/scripting/terminal.hpp"

using tamber::runtime::functions::scripting::OutputBuffer;
using tamber::runtime::functions::scripting::terminal_shell_arguments;
using tamber::runtime::functions::scripting::Utf8StreamDecoder;

TEST(TerminalDecoder, CharactersSplitAcrossReadsComeBackWhole) {
  const std::string samples[] = {"\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3\xa4"};  // euro, emoji, a-umlaut
  for (const auto& ch : samples) {
    for (std::size_t cut = 1; cut < ch.size(); ++cut) {
      Utf8StreamDecoder d;
      const std::string a = d.feed("x" + ch.substr(0, cut));
      const std::string b = d.feed(ch.substr(cut) + "y");
      EXPECT_EQ(a, "x") << cut;
      EXPECT_EQ(b, ch + "y") << cut;
    }
  }
  // Byte by byte, too.
  Utf8StreamDecoder d;
  std::string all;
  for (char c : std::string("a\xf0\x9f\x98\x80" "b")) all += d.feed(std::string(1, c));
  EXPECT_EQ(all, "a\xf0\x9f\x98\x80" "b");
}

TEST(TerminalDecoder, InvalidBytesBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\x80", "\xef\xbf\xbd"},                           // a lone continuation byte
      {"\xe2\x82" "A", "\xef\xbf\xbd" "A"},               // a sequence cut short inside one read
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},           // an overlong form
  };
  for (const auto& [in, out] : cases) {
    Utf8StreamDecoder d;
    EXPECT_EQ(d.feed(in), out) << in;
  }
}

TEST(TerminalBuffer, KeepsTheNewestCharactersOncePiecesPileUp) {
  OutputBuffer buffer;
  for (int i = 0; i < 100; ++i) buffer.append(std::string(10'000, 'a'));
  EXPECT_EQ(buffer.take().size(), 1'000'000u);  // 100 pieces: nothing dropped yet
  EXPECT_EQ(buffer.take(), "");

  // Two-byte characters: the limit counts characters, not bytes.
  std::string umlauts;
  for (int k = 0; k < 5'000; ++k) umlauts += "\xc3\xa4";
  for (int i = 0; i < 100; ++i) buffer.append(umlauts);
  buffer.append("END");
  const std::string kept = buffer.take();
  EXPECT_EQ(kept.size(), (OutputBuffer::MAX_CHARACTERS - 3) * 2 + 3);
  EXPECT_TRUE(kept.ends_with("\xc3\xa4" "END"));
  EXPECT_TRUE(kept.starts_with("\xc3\xa4"));
}

TEST(TerminalShell, ArgumentsKeepStartupFilesOut) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/usr/bin/zsh", {"--no-globalrcs", "--no-rcs"}},
      {"/bin/bash", {"--norc", "--noprofile"}},
      {"/opt/bash-tools/zsh", {"--no-globalrcs", "--no-rcs"}},  // zsh is looked for first
      {"/bin/sh", {}},
      {"/usr/bin/fish", {}},
  };
  for (const auto& [shell, args] : cases) EXPECT_EQ(terminal_shell_arguments(shell), args) << shell;
}
