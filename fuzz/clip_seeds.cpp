// Makes the seed corpora of the clip fuzz targets from fragmented MP4 files (ffmpeg output):
//   clip_seeds OUT FILE...
// writes OUT/init/* (ftyp + moov), OUT/fragment/* (single moofs) and OUT/recover/* (the init
// with a few pairs, whole and cut at a few places). A plain box walk, independent of the code
// under test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void save(const std::filesystem::path& p, const uint8_t* b, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b), std::streamsize(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: clip_seeds OUT FILE...\n");
    return 2;
  }
  std::filesystem::path out = argv[1];
  for (const char* d : {"init", "fragment", "recover"}) std::filesystem::create_directories(out / d);
  int made = 0;
  for (int a = 2; a < argc; a++) {
    std::ifstream f(argv[a], std::ios::binary);
    bytes file{std::istreambuf_iterator<char>(f), {}};
    bytes init;
    std::vector<std::pair<size_t, size_t>> pairs;  // moof offset, pair end
    size_t off = 0, moof = SIZE_MAX;
    while (file.size() - off >= 8) {
      uint64_t size = rd32(&file[off]);
      if (size == 1 && file.size() - off >= 16) size = uint64_t(rd32(&file[off + 8])) << 32 | rd32(&file[off + 12]);
      if (size < 8 || size > file.size() - off) break;
      uint32_t type = rd32(&file[off + 4]);
      if (type == 0x66747970 || type == 0x6d6f6f76) init.insert(init.end(), &file[off], &file[off] + size);
      if (type == 0x6d6f6f66) {
        moof = off;
        if (pairs.size() < 40) save(out / "fragment" / (std::to_string(a) + "-" + std::to_string(pairs.size())), &file[off], size);
      }
      if (type == 0x6d646174 && moof != SIZE_MAX) {
        pairs.emplace_back(moof, off + size);
        moof = SIZE_MAX;
      }
      off += size;
    }
    if (init.empty() || pairs.empty()) continue;
    std::string tag = std::to_string(a);
    save(out / "init" / tag, init.data(), init.size());
    size_t initEnd = pairs.front().first;
    size_t end = pairs[std::min<size_t>(pairs.size(), 3) - 1].second;
    bytes rec(file.begin(), file.begin() + long(end));
    save(out / "recover" / (tag + "-whole"), rec.data(), rec.size());
    save(out / "recover" / (tag + "-init"), file.data(), initEnd);
    save(out / "recover" / (tag + "-mid-moof"), rec.data(), pairs[0].first + 20);
    save(out / "recover" / (tag + "-mid-mdat"), rec.data(), (pairs[0].second + pairs[0].first) / 2);
    made++;
  }
  std::printf("seeds from %d file(s) in %s\n", made, out.c_str());
  return made ? 0 : 1;
}
