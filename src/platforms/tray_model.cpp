#include "platforms/tray_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "support/url.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace tamber::platforms::tray {

std::array<std::uint8_t, 4> Image::at(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

void Image::set(int x, int y, std::array<std::uint8_t, 4> colour) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  std::copy(colour.begin(), colour.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i));
}

Session Session::from(const json& data) {
  Session s;
  if (!data.is_object()) {
    s.user_name = "Unknown User";
    return s;
  }
  if (const auto id = data.find("id"); id != data.end() && id->is_string()) s.id = id->get<std::string>();
  const auto user = data.find("user");
  for (const char* key : {"name", "email"}) {
    if (user == data.end() || !user->is_object()) break;
    if (const auto v = user->find(key); v != user->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      s.user_name = v->get<std::string>();
      break;
    }
  }
  if (s.user_name.empty()) s.user_name = "Unknown User";
  return s;
}

namespace {

// A path keeps only the characters of plain paths (and the escapes already in it); anything
// else is escaped, so that nothing in it means more to whatever opens the address.
std::string plain_path(std::string_view path) { return url_escape(path, "/%"); }

bool plain_host(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':'; });
}

}  // namespace

std::optional<Addresses> addresses_for(const std::string& server, const std::string& session_id, const std::string& agent_id) {
  const auto url = Url::parse(server);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !plain_host(url->host)) return std::nullopt;
  std::string path = url->target.substr(0, url->target.find('?'));
  while (!path.empty() && path.back() == '/') path.pop_back();
  const bool v6 = url->host.find(':') != std::string::npos;
  const std::string base = url->scheme + "://" + (v6 ? "[" + url->host + "]" : url->host) +
                           (url->port == (url->secure() ? "443" : "80") ? "" : ":" + url->port) + plain_path(path);
  return Addresses{base + "/agent-chat?session=" + url_escape(session_id) + "&agent=" + url_escape(agent_id), base + "/app",
                   base + "/clientportal"};
}

const std::vector<MenuItem>& menu() {
  static const std::vector<MenuItem> items = {
      {"Tamberline", false, false, Action::none},
      {"", true, false, Action::none},
      {"Chat with Support", true, true, Action::chat},
      {"", true, false, Action::none},
      {"Login to Dashboard", true, false, Action::dashboard},
      {"Login to Client Portal", true, false, Action::client_portal},
  };
  return items;
}

std::string icon_name(const Session& session) { return "Tamberline-" + session.id; }
std::string title(const Session& session) { return "Chat: " + session.user_name; }

int icon_size(System system) { return system == System::macos ? 16 : 32; }

namespace {

using Colour = std::array<std::uint8_t, 4>;

// An ellipse inside the box (x0, y0)-(x1, y1), both corners' pixels included: a pixel belongs
// when its centre lies within it; the outline is the ring of `outline` pixels inside the edge.
void ellipse(Image& image, int x0, int y0, int x1, int y1, Colour fill, std::optional<Colour> outline = std::nullopt) {
  const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0, rx = (x1 - x0 + 1) / 2.0, ry = (y1 - y0 + 1) / 2.0;
  const auto inside = [&](int x, int y, double shrink) {
    const double a = rx - shrink, b = ry - shrink;
    if (a <= 0 || b <= 0) return false;
    const double dx = (x - cx) / a, dy = (y - cy) / b;
    return dx * dx + dy * dy <= 1.0;
  };
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      if (!inside(x, y, 0)) continue;
      image.set(x, y, outline && !inside(x, y, 1.0) ? *outline : fill);
    }
}

// A line from (x0, y0) to (x1, y1): one pixel wide, the pixels a Bresenham walk visits; wider,
// every pixel whose centre lies within half the width of the segment.
void line(Image& image, int x0, int y0, int x1, int y1, int width, Colour colour) {
  if (width <= 1) {
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      image.set(x0, y0, colour);
      if (x0 == x1 && y0 == y1) break;
      const int e2 = 2 * err;
      if (e2 >= dy) err += dy, x0 += sx;
      if (e2 <= dx) err += dx, y0 += sy;
    }
    return;
  }
  const double half = width / 2.0, vx = x1 - x0, vy = y1 - y0, length2 = vx * vx + vy * vy;
  for (int y = std::min(y0, y1) - width; y <= std::max(y0, y1) + width; ++y)
    for (int x = std::min(x0, x1) - width; x <= std::max(x0, x1) + width; ++x) {
      const double t = length2 > 0 ? std::clamp(((x - x0) * vx + (y - y0) * vy) / length2, 0.0, 1.0) : 0.0;
      const double px = x0 + t * vx - x, py = y0 + t * vy - y;
      if (px * px + py * py < half * half) image.set(x, y, colour);
    }
}

}  // namespace

// Three circles joined by three lines: a small network.
Image default_drawing(System system) {
  if (system == System::macos) {
    Image image(16, 16);
    const Colour white{255, 255, 255, 255};
    ellipse(image, 4, 4, 6, 6, white);
    ellipse(image, 10, 4, 12, 6, white);
    ellipse(image, 7, 10, 9, 12, white);
    line(image, 6, 5, 10, 5, 1, white);
    line(image, 5, 6, 7, 10, 1, white);
    line(image, 11, 6, 9, 10, 1, white);
    return image;
  }
  Image image(32, 32);
  const Colour blue{70, 130, 180, 255}, dark{30, 30, 30, 255};
  ellipse(image, 4, 4, 12, 12, blue, dark);
  ellipse(image, 20, 4, 28, 12, blue, dark);
  ellipse(image, 12, 20, 20, 28, blue, dark);
  line(image, 12, 8, 20, 8, 2, blue);
  line(image, 8, 12, 14, 20, 2, blue);
  line(image, 24, 12, 18, 20, 2, blue);
  return image;
}

namespace {

std::uint32_t little(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<Image> decode_with_stb(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > (64u << 20)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &channels) ||
      w <= 0 || h <= 0 || w > 4096 || h > 4096)
    return std::nullopt;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                                          &channels, 4);
  if (!pixels) return std::nullopt;
  Image image(w, h);
  std::memcpy(image.rgba.data(), pixels, image.rgba.size());
  stbi_image_free(pixels);
  return image;
}

// One image of an ICO: a PNG as it is, or a bitmap without its file header whose height counts
// the transparency mask too (the mask itself is left out: 32-bit images carry their alpha).
std::optional<Image> decode_ico_entry(std::string_view data) {
  if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_with_stb(data);
  if (data.size() < 40) return std::nullopt;
  const std::uint32_t header = little(data, 0, 4), bits = little(data, 14, 2), used = little(data, 32, 4);
  if (header < 40 || header > data.size()) return std::nullopt;
  const std::uint32_t palette = bits <= 8 ? (used ? used : 1u << bits) * 4 : 0;
  std::string bmp = "BM";
  const auto put = [&bmp](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bmp += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(static_cast<std::uint32_t>(14 + data.size()), 4);
  put(0, 4);
  put(14 + header + palette, 4);
  bmp.append(data);
  const std::int32_t height = static_cast<std::int32_t>(little(data, 8, 4));
  const std::int32_t half = height / 2;
  for (int i = 0; i < 4; ++i) bmp[14 + 8 + static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(half) >> (8 * i)) & 0xff);
  return decode_with_stb(bmp);
}

std::optional<Image> decode_ico(std::string_view bytes) {
  if (bytes.size() < 6 || little(bytes, 0, 2) != 0 || little(bytes, 2, 2) != 1) return std::nullopt;
  const std::uint32_t count = little(bytes, 4, 2);
  if (count == 0 || bytes.size() < 6 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
  std::optional<std::size_t> best;
  std::uint64_t best_area = 0, best_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const std::uint64_t w = little(bytes, e, 1) ? little(bytes, e, 1) : 256, h = little(bytes, e + 1, 1) ? little(bytes, e + 1, 1) : 256;
    const std::uint64_t bits = little(bytes, e + 6, 2);
    if (w * h > best_area || (w * h == best_area && bits > best_bits)) best = e, best_area = w * h, best_bits = bits;
  }
  const std::uint32_t size = little(bytes, *best + 8, 4), offset = little(bytes, *best + 12, 4);
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  return decode_ico_entry(bytes.substr(offset, size));
}

double lanczos(double x) {
  constexpr double a = 3.0, pi = 3.14159265358979323846;
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= a) return 0.0;
  return a * std::sin(pi * x) * std::sin(pi * x / a) / (pi * pi * x * x);
}

// One pass along one axis, on premultiplied values (so that transparent pixels lend no colour).
std::vector<double> resample(const std::vector<double>& in, int in_w, int in_h, int out_w, int out_h, bool horizontal) {
  const int from = horizontal ? in_w : in_h, to = horizontal ? out_w : out_h;
  const double ratio = static_cast<double>(from) / to, support = 3.0 * std::max(1.0, ratio), shrink = std::max(1.0, ratio);
  std::vector<double> out(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 4, 0.0);
  for (int o = 0; o < to; ++o) {
    const double centre = (o + 0.5) * ratio;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support))), last = std::min(from - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<double> weights;
    double total = 0;
    for (int i = first; i <= last; ++i) total += weights.emplace_back(lanczos((i + 0.5 - centre) / shrink));
    if (total == 0) continue;
    const int lines = horizontal ? out_h : out_w;
    for (int l = 0; l < lines; ++l)
      for (int i = first; i <= last; ++i) {
        const double w = weights[static_cast<std::size_t>(i - first)] / total;
        const std::size_t src = horizontal ? (static_cast<std::size_t>(l) * in_w + i) * 4 : (static_cast<std::size_t>(i) * in_w + l) * 4;
        const std::size_t dst = horizontal ? (static_cast<std::size_t>(l) * out_w + o) * 4 : (static_cast<std::size_t>(o) * out_w + l) * 4;
        for (int c = 0; c < 4; ++c) out[dst + c] += in[src + c] * w;
      }
  }
  return out;
}

}  // namespace

std::optional<Image> decode_image(std::string_view bytes) {
  if (bytes.size() >= 4 && little(bytes, 0, 2) == 0 && little(bytes, 2, 2) == 1) return decode_ico(bytes);
  return decode_with_stb(bytes);
}

Image scale(const Image& image, int width, int height) {
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return Image(std::max(width, 0), std::max(height, 0));
  std::vector<double> pre(image.rgba.size());
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const double a = image.rgba[i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) pre[i + c] = image.rgba[i + c] * a;
    pre[i + 3] = image.rgba[i + 3];
  }
  const auto wide = resample(pre, image.width, image.height, width, image.height, true);
  const auto done = resample(wide, width, image.height, width, height, false);
  Image out(width, height);
  for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
    const double a = std::clamp(done[i + 3], 0.0, 255.0);
    for (int c = 0; c < 3; ++c)
      out.rgba[i + c] = a > 0 ? static_cast<std::uint8_t>(std::lround(std::clamp(done[i + c] / (a / 255.0), 0.0, 255.0))) : 0;
    out.rgba[i + 3] = static_cast<std::uint8_t>(std::lround(a));
  }
  return out;
}

Image styled(const Image& image, System system) {
  if (system != System::macos) return scale(image, 32, 32);
  const Image small = scale(image, 14, 14);
  Image out(22, 22);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 14; ++x) out.set(x + 4, y + 4, small.at(x, y));
  return out;
}

std::optional<std::string> icon_file(const std::string& program_dir) {
  const std::filesystem::path folder = std::filesystem::path(program_dir).parent_path().parent_path() / "client" / "app";
  for (const char* name : {"apple-touch-icon.png", "favicon.png", "favicon.ico"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / name, ec)) return (folder / name).string();
  }
  return std::nullopt;
}

bool ClickDebounce::accept(Clock::time_point now) {
  if (last_ && now - *last_ < gap_) return false;
  last_ = now;
  return true;
}

double ClickDebounce::seconds_since_last(Clock::time_point now) const {
  return last_ ? std::chrono::duration<double>(now - *last_).count() : std::chrono::duration<double>(now.time_since_epoch()).count();
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string chrome_chat_script(const std::string& address) {
  const std::string url = applescript_string(address);
  return "tell application \"Google Chrome\"\n"
         "  set found to false\n"
         "  repeat with w in windows\n"
         "    set i to 0\n"
         "    repeat with t in tabs of w\n"
         "      set i to i + 1\n"
         "      if URL of t starts with " + url + " then\n"
         "        set active tab index of w to i\n"
         "        set index of w to 1\n"
         "        set found to true\n"
         "        exit repeat\n"
         "      end if\n"
         "    end repeat\n"
         "    if found then exit repeat\n"
         "  end repeat\n"
         "  if not found then\n"
         "    set w to make new window\n"
         "    set URL of active tab of w to " + url + "\n"
         "    set bounds of w to {100, 100, 900, 700}\n"
         "  end if\n"
         "  activate\n"
         "end tell\n";
}

std::string safari_chat_script(const std::string& address) {
  const std::string url = applescript_string(address);
  return "tell application \"Safari\"\n"
         "  set found to false\n"
         "  repeat with w in windows\n"
         "    repeat with t in tabs of w\n"
         "      if URL of t starts with " + url + " then\n"
         "        set current tab of w to t\n"
         "        set index of w to 1\n"
         "        set found to true\n"
         "        exit repeat\n"
         "      end if\n"
         "    end repeat\n"
         "    if found then exit repeat\n"
         "  end repeat\n"
         "  if not found then\n"
         "    make new document with properties {URL:" + url + "}\n"
         "    set bounds of front window to {100, 100, 900, 700}\n"
         "  end if\n"
         "  activate\n"
         "end tell\n";
}

}  // namespace tamber::platforms::tray
