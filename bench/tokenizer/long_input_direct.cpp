// Baseline for the long-input memory benchmark: one Encode of a long text into
// ids, straight from C++. The text is the corpus's lines joined by spaces and
// repeated up to the requested number of bytes (the corpus is ASCII, so bytes
// and characters agree). Prints the peak resident memory the call added.

#include <sentencepiece_processor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A field of /proc/self/status in kB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  }
  return -1;
}

// Lets VmHWM start again from the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string LongText(const char* corpusPath, size_t bytes) {
  std::ifstream in(corpusPath);
  std::string corpus;
  for (std::string line; std::getline(in, line);) corpus += line + " ";
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) text.append(corpus, 0, std::min(corpus.size(), bytes - text.size()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <model> <corpus> <bytes>\n", argv[0]);
    return 2;
  }
  sentencepiece::SentencePieceProcessor processor;
  if (auto status = processor.Load(argv[1]); !status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  const std::string text = LongText(argv[2], std::strtoull(argv[3], nullptr, 10));
  ResetPeak();
  const long before = StatusKb("VmRSS:");
  std::vector<int> ids;
  if (auto status = processor.Encode(text, &ids); !status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  std::printf("bytes=%zu tokens=%zu growth_kb=%ld\n", text.size(), ids.size(), StatusKb("VmHWM:") - before);
  return 0;
}
