// Baseline for the lexbridge benchmark: the same SentencePiece calls the bridge
// makes (Encode of a text into ids, Decode of ids into text), one sentence per
// call, straight from C++ with no VM in between. Each call gets fresh output
// containers, as a caller keeping its results would have. The process kind is
// the last argument:
//   (none)           single-threaded: glibc's malloc skips its arena locks;
//   multi-threaded   a process that has started a thread, working on its
//                    initial thread (the main arena, with its locks);
//   worker-thread    working on a thread of its own, as every call from a VM
//                    thread runs (the VM's threads are never the process's
//                    initial one): with the locks, in an arena of its own;
//   reused-result    single-threaded, and every call fills one SentencePieceText
//                    message again instead of a fresh one, as the bridge does:
//                    what SentencePiece itself costs with its results' pieces
//                    and strings allocated once.

#include <sentencepiece.pb.h>
#include <sentencepiece_processor.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> ReadLines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Wall time and the process's CPU time: on a shared machine the CPU time is
// what the work itself cost.
struct Stamp {
  Clock::time_point wall = Clock::now();
  double cpu = ProcessCpuSeconds();

  static double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

struct Best {
  double wall = 1e30;
  double cpu = 1e30;

  void Add(const Stamp& start) {
    const Stamp end;
    wall = std::min(wall, std::chrono::duration<double>(end.wall - start.wall).count());
    cpu = std::min(cpu, end.cpu - start.cpu);
  }
};

}  // namespace

int Measure(char** argv, bool reuseResult);

int main(int argc, char** argv) {
  const std::string kind = argc == 7 ? argv[6] : "";
  if (argc < 6 || argc > 7 ||
      (argc == 7 && kind != "multi-threaded" && kind != "worker-thread" && kind != "reused-result")) {
    std::fprintf(stderr,
                 "usage: %s <model> <corpus> <warm-up passes> <timed passes> <corpus repeats per pass> "
                 "[multi-threaded | worker-thread | reused-result]\n",
                 argv[0]);
    return 2;
  }
  if (kind == "worker-thread") {
    int status = 0;
    std::thread([&] { status = Measure(argv, false); }).join();
    return status;
  }
  // A process that has ever had a second thread, as every VM has, pays for
  // glibc's arena locks in malloc and free; a single-threaded one skips them.
  if (kind == "multi-threaded") std::thread([] {}).join();
  return Measure(argv, kind == "reused-result");
}

int Measure(char** argv, bool reuseResult) {
  sentencepiece::SentencePieceProcessor processor;
  if (auto status = processor.Load(argv[1]); !status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  const std::vector<std::string> sentences = ReadLines(argv[2]);
  const int warmUp = std::stoi(argv[3]);
  const int passes = std::stoi(argv[4]);
  const int repeats = std::stoi(argv[5]);

  std::vector<std::vector<int>> ids(sentences.size());
  std::vector<std::string> texts(sentences.size());
  Best encode;
  Best decode;
  size_t tokens = 0;
  size_t characters = 0;
  sentencepiece::SentencePieceText result;
  for (int pass = 0; pass < warmUp + passes; ++pass) {
    const Stamp encodeStart;
    for (int r = 0; r < repeats; ++r) {
      for (size_t i = 0; i < sentences.size(); ++i) {
        std::vector<int> out;
        if (reuseResult) {
          if (!processor.Encode(sentences[i], &result).ok()) return 1;
          out.reserve(static_cast<size_t>(result.pieces_size()));
          for (const auto& piece : result.pieces()) out.push_back(static_cast<int>(piece.id()));
        } else if (!processor.Encode(sentences[i], &out).ok()) {
          return 1;
        }
        ids[i] = std::move(out);
      }
    }
    if (pass >= warmUp) encode.Add(encodeStart);

    const Stamp decodeStart;
    for (int r = 0; r < repeats; ++r) {
      for (size_t i = 0; i < sentences.size(); ++i) {
        std::string out;
        if (reuseResult) {
          if (!processor.Decode(ids[i], &result).ok()) return 1;
          out = result.text();
        } else if (!processor.Decode(ids[i], &out).ok()) {
          return 1;
        }
        texts[i] = std::move(out);
      }
    }
    if (pass >= warmUp) decode.Add(decodeStart);

    tokens = 0;
    characters = 0;
    for (size_t i = 0; i < sentences.size(); ++i) {
      tokens += ids[i].size();
      characters += texts[i].size();
    }
  }
  const auto rate = [&](double seconds) { return static_cast<double>(tokens) * repeats / seconds; };
  std::printf(
      "sentences=%zu tokens=%zu encode_wall=%.0f decode_wall=%.0f encode_cpu=%.0f decode_cpu=%.0f check=%zu\n",
      sentences.size(), tokens, rate(encode.wall), rate(decode.wall), rate(encode.cpu), rate(decode.cpu),
      characters);
  return 0;
}
