#include "communication/handlers/chunked_reply.hpp"

#include "communication/handlers/call.hpp"
#include "support/async.hpp"
#include "support/compressibility.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {
spdlog::logger& logger() { return log::channel("communication.handlers.chunked_reply"); }
}  // namespace

ReplyTexts reply_texts(const json& reply, const json& chunk_head, ChunkSource source) {
  // The members around the result, written once: {<before>, "result": <R>[, <after>]}.
  std::string head = "{", tail;
  bool seen_result = false;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it.key() == "result") {
      seen_result = true;
      continue;
    }
    std::string member;
    wire::append_string(member, it.key());
    member += ": " + wire::dumps(it.value());
    if (seen_result) tail += ", " + member;
    else head += member + ", ";
  }
  head += "\"result\": ";
  tail += '}';
  // One buffer holds the reply's text; the chunks are cut from it and it becomes the closing
  // copy, so a result of megabytes is written once and never copied whole.
  static const json none;
  const auto found = reply.find("result");
  const json& result = found != reply.end() ? *found : none;
  const std::string chunked_mark = ", \"chunked\": true";
  std::string whole = head;
  whole.reserve(head.size() + wire::size_hint(result) + tail.size() + chunked_mark.size());
  wire::append(whole, result);
  const std::size_t result_end = whole.size();
  whole += tail;

  ReplyTexts texts;
  texts.size = whole.size();
  if (texts.size <= MAX_CHUNK_SIZE) {
    texts.whole = std::move(whole);
    return texts;
  }
  const std::size_t text_start = source == ChunkSource::reply ? 0 : head.size();
  const std::size_t text_size = source == ChunkSource::reply ? texts.size : result_end - head.size();
  std::string prefix = wire::dumps(chunk_head);
  prefix.back() = ',';  // the head's closing brace
  prefix += " \"chunk_index\": ";
  const std::size_t total = (text_size + CHUNK_DATA_SIZE - 1) / CHUNK_DATA_SIZE;
  const std::string total_text = std::to_string(total);
  texts.chunks.resize(total);
  texts.framing.reserve(total * (prefix.size() + 96));
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  // Runs at least this long are sent from `whole`; shorter ones are copied, so that a reply
  // full of short strings does not become thousands of pieces.
  constexpr std::size_t LONG_RUN = 256;
  for (std::size_t k = 0; k < total; ++k) {
    auto& spans = texts.chunks[k];
    const auto add_framing = [&](std::string_view part) {
      if (!spans.empty() && spans.back().framing && spans.back().offset + spans.back().length == texts.framing.size())
        spans.back().length += part.size();
      else
        spans.push_back({true, texts.framing.size(), part.size()});
      texts.framing += part;
    };
    add_framing(prefix);
    add_framing(std::to_string(k));
    add_framing(", \"data\": \"");
    const std::string_view text = std::string_view(whole).substr(text_start, text_size);
    const std::string_view piece = text.substr(k * CHUNK_DATA_SIZE, CHUNK_DATA_SIZE);
    const std::size_t base = text_start + k * CHUNK_DATA_SIZE;
    for (std::size_t pos = 0; pos < piece.size();) {
      std::size_t run = pos + wire::detail::plain_prefix(piece.substr(pos));
      while (run < piece.size() && plain(static_cast<unsigned char>(piece[run]))) ++run;
      // Views reach no further than the result: the closing copy's mark goes in after it.
      const std::size_t viewable = std::min(run, std::max(result_end, base + pos) - base);
      if (viewable - pos >= LONG_RUN) {
        spans.push_back({false, base + pos, viewable - pos});
        pos = viewable;
      }
      if (run > pos) add_framing(piece.substr(pos, run - pos));
      pos = run;
      std::size_t odd = pos;
      while (odd < piece.size() && !plain(static_cast<unsigned char>(piece[odd]))) ++odd;
      if (odd > pos) {
        std::string escaped;
        wire::append_string(escaped, piece.substr(pos, odd - pos));
        add_framing(std::string_view(escaped).substr(1, escaped.size() - 2));  // without its quotes
        pos = odd;
      }
    }
    add_framing(k + 1 == total ? "\", \"is_final\": true" : "\", \"is_final\": false");
    add_framing(", \"total_chunks\": ");
    add_framing(total_text);
    add_framing("}");
  }
  whole.insert(result_end, chunked_mark);  // moves only the members after the result
  texts.worth_compressing = compressibility::worth_compressing(whole);
  texts.whole = std::move(whole);
  return texts;
}

std::vector<std::string_view> ReplyTexts::parts(std::size_t k) const {
  std::vector<std::string_view> out;
  out.reserve(chunks[k].size());
  for (const auto& span : chunks[k])
    out.push_back(std::string_view(span.framing ? framing : whole).substr(span.offset, span.length));
  return out;
}

std::string ReplyTexts::chunk_text(std::size_t k) const {
  std::string out;
  for (const auto part : parts(k)) out += part;
  return out;
}

awaitable<void> send_chunked_reply(WebSocket& ws, json reply, const char* chunk_type, const char* log_prefix) {
  // An inventory's text runs to megabytes: it is written on the worker pool, not the loop.
  auto preparing = run_blocking([&reply, chunk_type] { return reply_texts(reply, json{{"type", chunk_type}}, ChunkSource::reply); });
  ReplyTexts p = co_await std::move(preparing);
  if (p.chunks.empty()) {
    logger().debug("{} Sending normal response (size: {} bytes)", log_prefix, p.size);
    co_await ws.send_text(std::move(p.whole));
    co_return;
  }
  const std::size_t total = p.chunks.size();
  logger().debug("{} Response too large ({} bytes), sending in chunks", log_prefix, p.size);
  for (std::size_t k = 0; k < total; ++k) {
    logger().debug("{} Sending chunk {}/{}", log_prefix, k + 1, total);
    auto sending = ws.send_parts(p.parts(k), p.worth_compressing);
    co_await std::move(sending);
  }
  logger().debug("{} Sending final result message after {} chunks", log_prefix, total);
  co_await ws.send_text(std::move(p.whole), p.worth_compressing);
}

}  // namespace tamber::communication::handlers
