// Canonical text and digest of a save-like value of about 100 KB: the work every
// observation pass does on the normalized snapshot; RapidJSON's compact writer
// over the same value runs beside it as the peer.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/digest.h"
#include "common/json.h"

namespace {

dl::Json unit(int slot, int seed) {
  return dl::Json::object(
      {{"slot", slot},
       {"unit_id", "unit_" + std::to_string(seed % 97)},
       {"level", 1 + seed % 3},
       {"hp", 120.5 + seed},
       {"attack", 14 + seed % 11},
       {"cooldown_ms", 2250.0},
       {"traits", dl::JsonArray{"ember", "warden", "\xC3\xA9lan"}},
       {"items", dl::JsonArray{dl::Json::object(
                     {{"id", "trinket_" + std::to_string(seed % 13)}, {"stacks", seed % 4}})}}});
}

dl::Json save_like_value() {
  dl::Json save = dl::Json::object({{"round", 7}, {"save_seq", 512}, {"wins", 5}, {"lives", 2}});
  dl::JsonArray history;
  for (int i = 0; i < 140; ++i) {
    dl::JsonArray team;
    for (int slot = 0; slot < 6; ++slot) team.push_back(unit(slot, i * 6 + slot));
    history.push_back(dl::Json::object({{"day", i},
                                        {"choice", "option_" + std::to_string(i % 3)},
                                        {"team", dl::Json(std::move(team))}}));
  }
  save.set("history", dl::Json(std::move(history)));
  return save;
}

const dl::Json& value() {
  static const dl::Json v = save_like_value();
  return v;
}

void BM_CanonicalJson(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = dl::canonical_json(value());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalJson);

void BM_CanonicalDigest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dl::canonical_digest(value()));
}
BENCHMARK(BM_CanonicalDigest);

void BM_ParseSaveText(benchmark::State& state) {
  const std::string text = dl::indented_json(value());
  for (auto _ : state) benchmark::DoNotOptimize(dl::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSaveText);

// The peer: RapidJSON's own compact writer over the same value (members not
// sorted, its own number form). Canonical text should stay within a small
// factor of it; sorting the members is the extra work.
void BM_PeerRapidJsonWriter(benchmark::State& state) {
  const std::string text = dl::indented_json(value());
  rapidjson::Document document;
  document.Parse(text.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PeerRapidJsonWriter);

}  // namespace
