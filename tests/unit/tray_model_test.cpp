// What every system's tray shares: its session, addresses, menu, drawings, images, the Windows
// click debounce and the macOS chat script.
#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

#include "platforms/tray_model.hpp"

using namespace tamber::platforms::tray;
using tamber::json;

namespace {

// An image as rows of letters, one a pixel, by its colour: '.' transparent, 'o' the network's
// blue, '#' its dark outline, 'w' white.
std::vector<std::string> art(const Image& image) {
  std::vector<std::string> rows;
  for (int y = 0; y < image.height; ++y) {
    std::string row;
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.at(x, y);
      using P = std::array<std::uint8_t, 4>;
      row += p[3] == 0 ? '.' : p == P{70, 130, 180, 255} ? 'o' : p == P{30, 30, 30, 255} ? '#' : p == P{255, 255, 255, 255} ? 'w' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

std::string png_of(const Image& image) {
  std::string out;
  stbi_write_png_to_func([](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
                         &out, image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return out;
}

Image filled(int w, int h, std::array<std::uint8_t, 4> colour) {
  Image image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.set(x, y, colour);
  return image;
}

void put(std::string& out, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An ICO holding the given images (PNG files, or bitmaps without their file header).
std::string ico_of(const std::vector<std::pair<int, std::string>>& entries) {
  std::string out;
  put(out, 0, 2), put(out, 1, 2), put(out, static_cast<std::uint32_t>(entries.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [size, data] : entries) {
    put(out, size == 256 ? 0 : size, 1), put(out, size == 256 ? 0 : size, 1), put(out, 0, 2), put(out, 1, 2), put(out, 32, 2);
    put(out, static_cast<std::uint32_t>(data.size()), 4), put(out, offset, 4);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& [size, data] : entries) out += data;
  return out;
}

// A 32-bit bitmap as an ICO stores it: the header's height counts the mask's rows too.
std::string ico_bitmap(const Image& image) {
  std::string out;
  put(out, 40, 4), put(out, static_cast<std::uint32_t>(image.width), 4), put(out, static_cast<std::uint32_t>(image.height * 2), 4);
  put(out, 1, 2), put(out, 32, 2), put(out, 0, 4), put(out, 0, 4), put(out, 0, 4), put(out, 0, 4), put(out, 0, 4), put(out, 0, 4);
  for (int y = image.height - 1; y >= 0; --y)
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.at(x, y);
      out += static_cast<char>(p[2]), out += static_cast<char>(p[1]), out += static_cast<char>(p[0]), out += static_cast<char>(p[3]);
    }
  out.append(static_cast<std::size_t>((image.width + 31) / 32 * 4 * image.height), '\0');  // the mask
  return out;
}

}  // namespace

TEST(TrayModel, SessionTitleAndMenu) {
  const struct {
    json data;
    std::string id, name;
  } cases[] = {
      {{{"id", "7"}, {"user", {{"name", "alice"}, {"email", "alice@7"}}}}, "7", "alice"},
      {{{"id", "7"}, {"user", {{"email", "alice@7"}}}}, "7", "alice@7"},
      {{{"id", "7"}}, "7", "Unknown User"},
      {json("not a record"), "", "Unknown User"},
  };
  for (const auto& c : cases) {
    const Session s = Session::from(c.data);
    EXPECT_EQ(s.id, c.id) << c.data;
    EXPECT_EQ(title(s), "Chat: " + c.name) << c.data;
  }
  EXPECT_EQ(icon_name(Session::from({{"id", "c2"}})), "Tamberline-c2");

  std::vector<std::string> labels;
  for (const auto& item : menu()) labels.push_back(item.separator() ? "-" : item.label + (item.enabled ? "" : " (disabled)") + (item.is_default ? " (default)" : ""));
  EXPECT_EQ(labels, (std::vector<std::string>{"Tamberline (disabled)", "-", "Chat with Support (default)", "-", "Login to Dashboard",
                                              "Login to Client Portal"}));
}

TEST(TrayModel, AddressesOnlyOverHttpWithTheirPartsEscaped) {
  const auto a = addresses_for("https://portal.example:3000/", "2", "agent-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chat, "https://portal.example:3000/agent-chat?session=2&agent=agent-1");
  EXPECT_EQ(a->dashboard, "https://portal.example:3000/app");
  EXPECT_EQ(a->client_portal, "https://portal.example:3000/clientportal");
  EXPECT_EQ(addresses_for("http://10.0.0.5/base", "s", "a")->dashboard, "http://10.0.0.5/base/app");
  EXPECT_EQ(addresses_for("http://[::1]:3000", "s", "a")->dashboard, "http://[::1]:3000/app");
  EXPECT_EQ(addresses_for("http://h", "a b&c=d", "x/y")->chat, "http://h/agent-chat?session=a%20b%26c%3Dd&agent=x%2Fy");
  // Whatever a shell or a browser would read more into is escaped, or refused.
  EXPECT_EQ(addresses_for("http://h/p\"a';$(reboot)`x`", "s", "a")->dashboard, "http://h/p%22a%27%3B%24%28reboot%29%60x%60/app");
  for (const char* refused : {"javascript:alert(1)", "javascript://h/%0aalert(1)", "file:///etc/passwd", "ftp://h/", "h:3000",
                              "http://h;reboot/", "http://$(reboot)/", ""})
    EXPECT_FALSE(addresses_for(refused, "s", "a")) << refused;
}

TEST(TrayModel, DefaultDrawings) {
  const std::vector<std::string> coloured = {
      "................................",
      "................................",
      "................................",
      "................................",
      "......#####...........#####.....",
      ".....##ooo##.........##ooo##....",
      "....##ooooo##.......##ooooo##...",
      "....#ooooooo#.......#ooooooo#...",
      "....#ooooooooooooooooooooooo#...",
      "....#ooooooo#.......#ooooooo#...",
      "....##ooooo##.......##ooooo##...",
      ".....##ooo##.........##ooo##....",
      "......##oo#...........#oo##.....",
      "........oo.............oo.......",
      ".........oo...........oo........",
      "..........oo.........oo.........",
      "..........ooo.......ooo.........",
      "...........oo.......oo..........",
      "............oo.....oo...........",
      ".............oo...oo............",
      ".............oo###oo............",
      ".............##ooo##............",
      "............##ooooo##...........",
      "............#ooooooo#...........",
      "............#ooooooo#...........",
      "............#ooooooo#...........",
      "............##ooooo##...........",
      ".............##ooo##............",
      "..............#####.............",
      "................................",
      "................................",
      "................................",
  };
  const std::vector<std::string> white = {
      "................", "................", "................", "................",
      "....www...www...", "....wwwwwwwww...", "....www...www...", "......w...w.....",
      "......w...w.....", ".......w.w......", ".......www......", ".......www......",
      ".......www......", "................", "................", "................",
  };
  EXPECT_EQ(art(default_drawing(System::freedesktop)), coloured);
  EXPECT_EQ(art(default_drawing(System::windows)), coloured);
  EXPECT_EQ(art(default_drawing(System::macos)), white);
  EXPECT_EQ(icon_size(System::freedesktop), 32);
  EXPECT_EQ(icon_size(System::macos), 16);
}

TEST(TrayModel, ImagesLoadedAndStyled) {
  // A PNG, and the same picture in an ICO as a PNG and as a bitmap (the largest entry wins).
  Image picture = filled(64, 64, {200, 40, 40, 255});
  for (int y = 0; y < 64; ++y)
    for (int x = 32; x < 64; ++x) picture.set(x, y, {0, 0, 0, 0});
  const auto png = decode_image(png_of(picture));
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, picture);
  const auto from_png_ico = decode_image(ico_of({{16, png_of(filled(16, 16, {1, 2, 3, 255}))}, {64, png_of(picture)}}));
  ASSERT_TRUE(from_png_ico);
  EXPECT_EQ(*from_png_ico, picture);
  const auto from_bitmap_ico = decode_image(ico_of({{64, ico_bitmap(picture)}}));
  ASSERT_TRUE(from_bitmap_ico);
  EXPECT_EQ(*from_bitmap_ico, picture);
  for (const std::string broken : {std::string(), std::string("not an image"), png_of(picture).substr(0, 100),
                                   ico_of({{64, std::string(10, 'x')}}), std::string("\0\0\1\0\xff\xff", 6)})
    EXPECT_FALSE(decode_image(broken));

  // Linux and Windows: 32 x 32, the halves kept apart.
  const Image linux_icon = styled(picture, System::freedesktop);
  ASSERT_EQ(linux_icon.width, 32);
  ASSERT_EQ(linux_icon.height, 32);
  EXPECT_EQ(linux_icon.at(4, 16), (std::array<std::uint8_t, 4>{200, 40, 40, 255}));
  EXPECT_EQ(linux_icon.at(28, 16)[3], 0);
  // macOS: a 256 x 256 image becomes 14 x 14 inside a transparent 4-pixel border of a 22 x 22 one.
  const Image mac = styled(filled(256, 256, {10, 200, 30, 255}), System::macos);
  ASSERT_EQ(mac.width, 22);
  ASSERT_EQ(mac.height, 22);
  for (int y = 0; y < 22; ++y)
    for (int x = 0; x < 22; ++x) {
      const bool inner = x >= 4 && x < 18 && y >= 4 && y < 18;
      EXPECT_EQ(mac.at(x, y), inner ? (std::array<std::uint8_t, 4>{10, 200, 30, 255}) : (std::array<std::uint8_t, 4>{0, 0, 0, 0}))
          << x << "," << y;
    }
}

TEST(TrayModel, ChatClicksDebouncedAndScriptsEscaped) {
  using namespace std::chrono_literals;
  const ClickDebounce::Clock::time_point t0{100s};
  ClickDebounce near;
  EXPECT_TRUE(near.accept(t0));
  EXPECT_FALSE(near.accept(t0 + 1500ms));
  EXPECT_NEAR(near.seconds_since_last(t0 + 1500ms), 1.5, 1e-9);
  ClickDebounce apart;
  EXPECT_TRUE(apart.accept(t0));
  EXPECT_TRUE(apart.accept(t0 + 2500ms));

  EXPECT_EQ(applescript_string(R"(http://h/agent-chat?session=a"b\c)"), R"("http://h/agent-chat?session=a\"b\\c")");
  const std::string address = R"(http://h/x" & (do shell script "reboot") & ")";
  for (const std::string& script : {chrome_chat_script(address), safari_chat_script(address)}) {
    EXPECT_NE(script.find(applescript_string(address)), std::string::npos);
    EXPECT_EQ(script.find("\"reboot\") & \"\"\n"), std::string::npos) << script;
    EXPECT_NE(script.find("{100, 100, 900, 700}"), std::string::npos);
  }
}
