// Reads a generated save of many members (4 MiB, 290,000 members in one
// object) with parse_json and, in the same run, with RapidJSON's own DOM reader,
// which does no check for repeated names and reads in linear time. Prints both
// times and their ratio, and fails (exit 1) when ours passes 1 s or more than
// TARGET_RATIO times the peer's. Our values are heavier than the peer's (every
// name its own string, numbers read from their text), so a linear reader
// stays at a steady multiple of the peer; a reader that compared each name
// with the ones before it would do 4e10 comparisons here, thousands of times
// the peer's time. Ours for half the members is printed too.
//
//   json_members_compare [members=290000]
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/json.h"

namespace {

constexpr double LIMIT_SECONDS = 1.0;
constexpr double TARGET_RATIO = 100.0;

// {"flag_0": 0, "flag_1": 1000003, ...}: names unique, values of a few digits.
std::string generated_save(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ",";
    text += "\"f" + std::to_string(i) + "\":" + std::to_string((i * 7919) % 100000);
  }
  text += "}";
  return text;
}

template <typename Read>
double best_seconds(Read read) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    read();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t members = argc > 1 ? std::stoul(argv[1]) : 290000;
  const std::string text = generated_save(members);
  const std::string half = generated_save(members / 2);

  std::size_t read_members = 0;
  const double ours = best_seconds([&] { read_members = dl::parse_json(text).size(); });
  const double ours_half = best_seconds([&] { (void)dl::parse_json(half).size(); });
  std::size_t peer_members = 0;
  const double peer = best_seconds([&] {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    peer_members = document.HasParseError() ? 0 : document.MemberCount();
  });

  const double ratio = ours / peer;
  std::printf("document: %zu members, %.2f MiB\n", members,
              static_cast<double>(text.size()) / (1 << 20));
  std::printf("parse_json:            %.3f s  (limit %.1f s)\n", ours, LIMIT_SECONDS);
  std::printf("rapidjson Document:    %.3f s\n", peer);
  std::printf("ratio (ours / peer):   %.2f  (limit %.1f)\n", ratio, TARGET_RATIO);
  std::printf("parse_json, half size: %.3f s\n", ours_half);
  if (read_members != members || peer_members != members) {
    std::printf("FAIL: members read: ours %zu, peer %zu\n", read_members, peer_members);
    return 1;
  }
  if (ours > LIMIT_SECONDS || ratio > TARGET_RATIO) {
    std::printf("FAIL\n");
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
