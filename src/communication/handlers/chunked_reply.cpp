#include "communication/handlers/chunked_reply.hpp"

#include "support/async.hpp"
#include "support/compressibility.hpp"
#include "support/log.hpp"

namespace tamber::communication::handlers {

namespace {

spdlog::logger& logger() { return log::channel("communication.handlers.chunked_reply"); }

using Span = ReplyTexts::Span;
using Spans = ReplyTexts::Spans;

void add(Spans& spans, Span span) {
  if (span.length == 0) return;
  if (!spans.empty() && spans.back().string == span.string && spans.back().escape == span.escape &&
      spans.back().offset + spans.back().length == span.offset)
    spans.back().length += span.length;
  else
    spans.push_back(span);
}

// Writes wire text (exactly what wire::append writes) into spans of t.
class Writer {
 public:
  explicit Writer(ReplyTexts& t) : t_(t) {}

  template <typename Write>
  void write(Spans& spans, Write w) {
    const std::size_t before = t_.framing.size();
    w(t_.framing);
    add(spans, {0, before, t_.framing.size() - before});
  }
  void text(Spans& spans, std::string_view text) {
    write(spans, [&](std::string& out) { out += text; });
  }
  void key(Spans& spans, const std::string& key) {
    write(spans, [&](std::string& out) {
      wire::append_string(out, key);
      out += ": ";
    });
  }

  // Large strings that need no escaping are sent from the reply instead of copied.
  void value(Spans& spans, const json& v) {
    std::size_t from = t_.framing.size();
    wire::append(t_.framing, v, [&](const std::string& large) {
      add(spans, {0, from, t_.framing.size() - from});
      t_.strings.push_back(&large);
      t_.wire_text.push_back(false);
      add(spans, {t_.strings.size(), 0, large.size()});
      from = t_.framing.size();
    });
    add(spans, {0, from, t_.framing.size() - from});
  }

 private:
  ReplyTexts& t_;
};

std::size_t length(const Spans& spans) {
  std::size_t n = 0;
  for (const auto& s : spans) n += s.length;
  return n;
}

Spans joined(std::initializer_list<const Spans*> lists) {
  Spans out;
  for (const Spans* list : lists)
    for (const Span& s : *list) add(out, s);
  return out;
}

}  // namespace

namespace {

// The spans of the reply's text: {<before>, "result": <R>[, <after>]}, with R either written
// from t.source's "result" or, when `written` is given, those spans.
ReplyTexts finish(ReplyTexts t, const Spans* written, const json& chunk_head, ChunkSource source) {
  Writer w(t);
  Spans head, result, tail;
  w.text(head, "{");
  bool seen_result = false;
  for (auto it = t.source.begin(); it != t.source.end(); ++it) {
    if (it.key() == "result") {
      seen_result = true;
      continue;
    }
    Spans& side = seen_result ? tail : head;
    if (seen_result) w.text(side, ", ");
    w.key(side, it.key());
    w.value(side, it.value());
    if (!seen_result) w.text(side, ", ");
  }
  w.text(head, "\"result\": ");
  static const json none;
  if (written) {
    result = *written;
  } else {
    const auto found = t.source.find("result");
    w.value(result, found != t.source.end() ? *found : none);
  }
  w.text(tail, "}");

  t.size = length(head) + length(result) + length(tail);
  if (t.size <= MAX_CHUNK_SIZE) {
    t.closing = joined({&head, &result, &tail});
    return t;
  }
  Spans mark;
  w.text(mark, ", \"chunked\": true");
  t.closing = joined({&head, &result, &mark, &tail});

  // The chunks: the source text cut into CHUNK_DATA_SIZE pieces, each to be escaped once more as
  // a JSON string when it is sent. Views of large strings stay views (they need no escaping).
  const Spans text = source == ChunkSource::reply ? joined({&head, &result, &tail}) : result;
  const std::size_t text_size = length(text);
  std::string prefix = wire::dumps(chunk_head);
  prefix.back() = ',';  // the head's closing brace
  prefix += " \"chunk_index\": ";
  const std::size_t total = (text_size + CHUNK_DATA_SIZE - 1) / CHUNK_DATA_SIZE;
  const std::string total_text = std::to_string(total);
  t.chunks.resize(total);
  std::size_t span = 0, into = 0;  // the cursor in `text`
  for (std::size_t k = 0; k < total; ++k) {
    Spans& chunk = t.chunks[k];
    w.write(chunk, [&](std::string& out) {
      out += prefix;
      out += std::to_string(k);
      out += ", \"data\": \"";
    });
    for (std::size_t left = std::min(CHUNK_DATA_SIZE, text_size - k * CHUNK_DATA_SIZE); left > 0;) {
      const Span& s = text[span];
      const std::size_t n = std::min(left, s.length - into);
      add(chunk, {s.string, s.offset + into, n, s.string == 0 || t.wire_text[s.string - 1]});
      left -= n;
      into += n;
      if (into == s.length) {
        ++span;
        into = 0;
      }
    }
    w.write(chunk, [&](std::string& out) {
      out += k + 1 == total ? "\", \"is_final\": true" : "\", \"is_final\": false";
      out += ", \"total_chunks\": ";
      out += total_text;
      out += '}';
    });
  }
  // One judgement for every message, from a sample of the middle of the reply's text.
  if (t.size >= compressibility::SMALL) {
    std::string middle, scratch;
    std::size_t skip = t.size / 2 - compressibility::SAMPLE / 2;
    for (const auto part : t.parts(t.closing, scratch)) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      middle.append(part.substr(skip, compressibility::SAMPLE - middle.size()));
      skip = 0;
      if (middle.size() == compressibility::SAMPLE) break;
    }
    t.worth_compressing = compressibility::sample_worth_compressing(middle);
  }
  return t;
}

}  // namespace

ReplyTexts reply_texts(json reply, const json& chunk_head, ChunkSource source) {
  ReplyTexts t;
  t.source = std::move(reply);
  return finish(std::move(t), nullptr, chunk_head, source);
}

ReplyTexts reply_texts(json reply, std::vector<std::string> result_text, const json& chunk_head, ChunkSource source) {
  ReplyTexts t;
  t.source = std::move(reply);  // its "result", if any, marks where the text goes
  t.written = std::move(result_text);
  Spans written;
  for (const auto& piece : t.written) {
    t.strings.push_back(&piece);
    t.wire_text.push_back(true);
    add(written, {t.strings.size(), 0, piece.size()});
  }
  return finish(std::move(t), &written, chunk_head, source);
}

std::vector<std::string_view> ReplyTexts::parts(const Spans& spans, std::string& scratch) const {
  auto view = [&](const Span& s) {
    return std::string_view(s.string == 0 ? framing : *strings[s.string - 1]).substr(s.offset, s.length);
  };
  // Escaped first, all of them: the views into scratch are taken once it has stopped growing.
  scratch.clear();
  std::vector<std::pair<std::size_t, std::size_t>> escaped;
  for (const auto& s : spans)
    if (s.escape) {
      const std::size_t from = scratch.size();
      wire::append_string(scratch, view(s));
      escaped.emplace_back(from + 1, scratch.size() - from - 2);  // without its quotes
    }
  std::vector<std::string_view> out;
  out.reserve(spans.size());
  std::size_t e = 0;
  for (const auto& s : spans) {
    if (s.escape) {
      out.push_back(std::string_view(scratch).substr(escaped[e].first, escaped[e].second));
      ++e;
    } else {
      out.push_back(view(s));
    }
  }
  return out;
}

std::string ReplyTexts::join(const Spans& spans) const {
  std::string scratch, out;
  const auto pieces = parts(spans, scratch);
  std::size_t n = 0;
  for (const auto part : pieces) n += part.size();
  out.reserve(n);
  for (const auto part : pieces) out += part;
  return out;
}

awaitable<void> send_reply_texts(MessageChannel& ws, const ReplyTexts& texts, const SendProgress& progress) {
  if (texts.chunks.empty()) {
    progress(SendStep::whole, 0, 0);
    co_await ws.send_text(texts.join(texts.closing));
    co_return;
  }
  const std::size_t total = texts.chunks.size();
  progress(SendStep::too_large, 0, total);
  std::string scratch;  // the escaped text of the chunk being sent
  for (std::size_t k = 0; k < total; ++k) {
    progress(SendStep::chunk, k, total);
    auto sending = ws.send_parts(texts.parts(texts.chunks[k], scratch), texts.worth_compressing);
    co_await std::move(sending);
  }
  progress(SendStep::closing, total, total);
  auto closing = ws.send_parts(texts.parts(texts.closing, scratch), texts.worth_compressing);
  co_await std::move(closing);
}

namespace {

awaitable<void> send_logged(MessageChannel& ws, const ReplyTexts& texts, const char* log_prefix) {
  const std::string prefix = log_prefix;
  const std::size_t size = texts.size;
  // Named: the coroutine keeps a reference to it until it ends (see support/async.hpp).
  const SendProgress progress = [&prefix, size](SendStep step, std::size_t k, std::size_t total) {
    switch (step) {
      case SendStep::whole: logger().debug("{} Sending normal response (size: {} bytes)", prefix, size); break;
      case SendStep::too_large: logger().debug("{} Response too large ({} bytes), sending in chunks", prefix, size); break;
      case SendStep::chunk: logger().debug("{} Sending chunk {}/{}", prefix, k + 1, total); break;
      case SendStep::closing: logger().debug("{} Sending final result message after {} chunks", prefix, total); break;
    }
  };
  auto sending = send_reply_texts(ws, texts, progress);
  co_await std::move(sending);
}

}  // namespace

awaitable<void> send_chunked_reply(MessageChannel& ws, json reply, const char* chunk_type, const char* log_prefix) {
  // An inventory's text runs to megabytes: it is written on the worker pool, not the loop.
  auto preparing = run_blocking([&reply, chunk_type] {
    return reply_texts(std::move(reply), json{{"type", chunk_type}}, ChunkSource::reply);
  });
  const ReplyTexts texts = co_await std::move(preparing);
  auto sending = send_logged(ws, texts, log_prefix);
  co_await std::move(sending);
}

awaitable<void> send_chunked_reply(MessageChannel& ws, json reply, std::vector<std::string> result_text, const char* chunk_type,
                                   const char* log_prefix) {
  auto preparing = run_blocking([&reply, &result_text, chunk_type] {
    return reply_texts(std::move(reply), std::move(result_text), json{{"type", chunk_type}}, ChunkSource::reply);
  });
  const ReplyTexts texts = co_await std::move(preparing);
  auto sending = send_logged(ws, texts, log_prefix);
  co_await std::move(sending);
}

}  // namespace tamber::communication::handlers
