/*
 * Builds tar archives byte by byte, and packs file trees with the system's tar. header() lays out
 * a 512-byte block and computes its checksum last; the member builders join such blocks with
 * padded data through cat(). ustarArchive() turns TarMember values into these blocks, puts GNU
 * records before long names and closes the archive, which tarGz() wraps in gzip. systemTarGz()
 * instead writes the members to disk and runs tar on them. sampleTree() makes repeatable members
 * that either way accepts.
 */
#include "tests/common/raw_tar.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/common/test_common.h"

namespace ombrel_test {
namespace rawtar {

// Cuts text that is longer than the field and adds no NUL. Shorter text is ended by the zeros
// already in the block, so the block must start zero-filled.
void putField(Bytes* h, size_t at, size_t size, const std::string& text) {
  for (size_t i = 0; i < size && i < text.size(); ++i) (*h)[at + i] = static_cast<uint8_t>(text[i]);
}

// Writes size - 1 digits with leading zeros and leaves the field's last byte alone: mode 0644 in a
// field of 8 becomes "0000644" before a zero byte.
void putOctal(Bytes* h, size_t at, size_t size, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(size - 1),
                static_cast<unsigned long long>(value));
  putField(h, at, size - 1, text);
}

// The checksum is the sum of all 512 bytes with its own field, 148 to 155, counted as spaces. The
// old contents of the field therefore do not matter, and a changed header can be sealed again. For
// an otherwise empty block the sum is 8 * 32 = 256, stored as "000400", a NUL and a space.
void sealHeader(Bytes* h) {
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : (*h)[i];
  putOctal(h, 148, 7, sum);
  (*h)[155] = ' ';
}

// The size is written as given and not compared with any data, so a caller can declare a length
// that does not match what follows. The seal comes last because it covers every other field.
Bytes header(const HeaderFields& f) {
  Bytes h(512, 0);
  putField(&h, 0, 100, f.name);
  putOctal(&h, 100, 8, f.mode);
  putOctal(&h, 108, 8, f.uid);
  putOctal(&h, 116, 8, f.gid);
  putOctal(&h, 124, 12, f.size);
  putOctal(&h, 136, 12, f.mtime);
  h[156] = static_cast<uint8_t>(f.type);
  putField(&h, 157, 100, f.link);
  // The explicit length keeps the NUL, which belongs to the magic. gnuSparse() later overwrites
  // this and the version "00" beside it.
  putField(&h, 257, 6, std::string("ustar\0", 6));
  putField(&h, 263, 2, "00");
  putField(&h, 265, 32, f.userName);
  putField(&h, 297, 32, f.groupName);
  putOctal(&h, 329, 8, f.devMajor);
  putOctal(&h, 337, 8, f.devMinor);
  putField(&h, 345, 155, f.prefix);
  sealHeader(&h);
  return h;
}

Bytes header(const std::string& name, char type, uint64_t size, const std::string& link,
             const std::string& prefix, unsigned devMajor, unsigned devMinor) {
  HeaderFields f;
  f.name = name;
  f.type = type;
  f.size = size;
  f.link = link;
  f.prefix = prefix;
  f.devMajor = devMajor;
  f.devMinor = devMinor;
  return header(f);
}

// Rounds up to whole 512-byte blocks: 1 byte gives 512, 512 stay 512, 513 give 1024, and empty
// data adds no block.
Bytes padded(const std::string& data) {
  Bytes b(data.begin(), data.end());
  b.resize((b.size() + 511) / 512 * 512, 0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes file(const std::string& name, const std::string& data) {
  return cat({header(name, '0', data.size()), padded(data)});
}
Bytes dir(const std::string& name) { return header(name, '5', 0); }
Bytes symlink(const std::string& name, const std::string& target) {
  return header(name, '2', 0, target);
}
Bytes charDevice(const std::string& name, unsigned major, unsigned minor) {
  return header(name, '3', 0, "", "", major, minor);
}

// The NUL counts as data: a name of 100 characters declares size 101. gnuLongRaw() leaves it out,
// for records whose text is not terminated.
Bytes gnuLong(char type, const std::string& text) { return gnuLongRaw(type, text + '\0'); }
Bytes gnuLongRaw(char type, const std::string& data) {
  return cat({header("././@LongLink", type, data.size()), padded(data)});
}

// Keeps the records in the order given, repeated keys included; pax() goes through a map and so
// has sorted, unique keys.
Bytes paxRecords(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& kv : records) {
    const std::string body = " " + kv.first + "=" + kv.second + "\n";
    // A record's length includes its own digits, so it is searched upwards from one digit. "
    // path=a\n" has 8 bytes and gets 9. " path=ab\n" has 9: 10 would need two digits and make 11,
    // so the search goes on to 11, which fits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    data += std::to_string(length) + body;
  }
  return cat({header("PaxHeaders/x", type, data.size()), padded(data)});
}
Bytes pax(char type, const std::map<std::string, std::string>& records) {
  return paxRecords(type, {records.begin(), records.end()});
}

Bytes gnuSparse(const std::string& name, uint64_t stored,
                const std::vector<std::pair<uint64_t, uint64_t>>& map, uint64_t realSize) {
  // Only the header is returned; the caller appends the `stored` bytes of data. The map slots lie
  // inside the ustar prefix field, which is left empty here.
  Bytes h = header(name, 'S', stored);
  // The old GNU layout: magic "ustar  ", four (offset, bytes) slots of 12 + 12 bytes from 386,
  // the "more slots follow" flag at 482 (left 0), the real size at 483.
  putField(&h, 257, 8, std::string("ustar  \0", 8));
  // At most four map entries are written; further ones are left out.
  for (size_t i = 0; i < map.size() && i < 4; ++i) {
    putOctal(&h, 386 + 24 * i, 12, map[i].first);
    putOctal(&h, 386 + 24 * i + 12, 12, map[i].second);
  }
  putOctal(&h, 483, 12, realSize);
  // The header was sealed when header() made it, but the fields changed since then are part of the
  // sum.
  sealHeader(&h);
  return h;
}

// A header that announces `size` bytes without supplying them.
Bytes declaring(char type, uint64_t size) { return header("././@LongLink", type, size); }
// Two zero blocks mark the end of a tar archive.
Bytes endBlocks() { return Bytes(1024, 0); }
Bytes tarOf(std::initializer_list<Bytes> members) { return cat({cat(members), endBlocks()}); }

}  // namespace rawtar

namespace fs = std::filesystem;

TarMember TarMember::file(const std::string& name, const std::string& contents, unsigned mode) {
  return TarMember{name, FILE, contents, "", mode, 0, 0, 0};
}
TarMember TarMember::directory(const std::string& name) {
  return TarMember{name, DIRECTORY, "", "", 0755, 0, 0, 0};
}
TarMember TarMember::symlink(const std::string& name, const std::string& target) {
  return TarMember{name, SYMLINK, "", target, 0777, 0, 0, 0};
}
TarMember TarMember::hardlink(const std::string& name, const std::string& target) {
  return TarMember{name, HARDLINK, "", target, 0644, 0, 0, 0};
}
TarMember TarMember::charDevice(const std::string& name, unsigned major, unsigned minor) {
  return TarMember{name, CHARDEV, "", "", 0666, 0, major, minor};
}
TarMember TarMember::blockDevice(const std::string& name, unsigned major, unsigned minor) {
  return TarMember{name, BLOCKDEV, "", "", 0666, 0, major, minor};
}
TarMember TarMember::fifo(const std::string& name) {
  return TarMember{name, FIFO, "", "", 0666, 0, 0, 0};
}

std::vector<uint8_t> ustarArchive(const std::vector<TarMember>& members) {
  rawtar::Bytes out;
  auto append = [&out](const rawtar::Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  // A ustar text field holds 99 characters and its NUL; what is longer needs a GNU record.
  const size_t FIELD_TEXT = 99;
  for (const TarMember& m : members) {
    // The GNU records must stand directly before the header they belong to. That header still
    // carries the first 99 characters, which a reader of the records replaces with the full text.
    if (m.name.size() > FIELD_TEXT) append(rawtar::gnuLong('L', m.name));
    if (m.linkTarget.size() > FIELD_TEXT) append(rawtar::gnuLong('K', m.linkTarget));
    rawtar::HeaderFields f;
    f.name = m.name.substr(0, FIELD_TEXT);
    // The enumerator's value is itself the tar type character, so the enumeration cannot be
    // renumbered freely.
    f.type = static_cast<char>(m.type);
    // Other members declare size 0 even if `contents` is set, matching the data step below, which
    // writes contents for files only. A mismatch would make a reader take data for the next
    // header.
    f.size = m.type == TarMember::FILE ? m.contents.size() : 0;
    f.link = m.linkTarget.substr(0, FIELD_TEXT);
    f.mode = m.mode;
    f.uid = m.uid;
    f.gid = m.gid;
    // A fixed time keeps the archive identical from run to run.
    f.mtime = 1700000000;
    f.userName = m.uid == 0 ? "root" : "";
    f.groupName = "root";
    f.devMajor = m.devMajor;
    f.devMinor = m.devMinor;
    append(rawtar::header(f));
    if (m.type == TarMember::FILE) append(rawtar::padded(m.contents));
  }
  append(rawtar::endBlocks());
  return out;
}

std::vector<uint8_t> tarGz(const std::vector<TarMember>& members) {
  // Level 0 stores the bytes uncompressed: the tar starts after the 10-byte gzip header and a
  // 5-byte block header, so tar offset 512 is found at 527 in the result.
  return gzip(ustarArchive(members), 0);
}

std::vector<uint8_t> systemTarGz(const std::string& workDir,
                                 const std::vector<TarMember>& members) {
  // An existing tree is not emptied first, so files left under its "top" by an earlier call with
  // the same workDir would be packed too.
  const std::string tree = workDir + "/tree";
  fs::create_directories(tree);
  for (const TarMember& m : members) {
    if (m.type == TarMember::DIRECTORY) {
      fs::create_directories(tree + "/" + m.name);
    } else if (m.type == TarMember::FILE) {
      // Parent directories are made as needed, so a file may come without a directory member of
      // its own.
      fs::create_directories(fs::path(tree + "/" + m.name).parent_path());
      writeFile(tree + "/" + m.name, std::vector<uint8_t>(m.contents.begin(), m.contents.end()));
    } else {
      throw std::runtime_error("systemTarGz takes files and directories only");
    }
  }
  const std::string archive = workDir + "/archive.tar.gz";
  const ProcessResult packed =
      // The same members always give the same bytes (names sorted, owners, times and the gzip
      // header fixed), so that a row that damages the archive at an offset meets the same data
      // in every run.
      runProcess({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                  "--use-compress-program=gzip -n", "-cf", archive, "-C", tree, "top"},
                 "", workDir + "/tar.err");
  if (!succeeded(packed))
    throw std::runtime_error("tar could not pack " + tree + ": " + describeStatus(packed));
  return readFile(archive);
}

// The same arguments always give the same tree. The directories come first, ahead of the files
// inside them.
std::vector<TarMember> sampleTree(unsigned seed, unsigned files, unsigned bytesPerFile) {
  std::vector<TarMember> tree = {TarMember::directory("top/"), TarMember::directory("top/sub/")};
  // Unsigned 32-bit arithmetic wraps around by definition, so the sequence is the same on every
  // platform. The state runs on from file to file, which gives each its own text.
  uint32_t state = seed * 2654435761u + 1;
  for (unsigned f = 0; f < files; ++f) {
    std::string text = "# board " + std::to_string(seed) + " file " + std::to_string(f) + "\n";
    // Whole lines are added until the size is reached, so a file may end up somewhat longer than
    // bytesPerFile; with 0 it holds its heading line alone.
    while (text.size() < bytesPerFile) {
      state = state * 1664525u + 1013904223u;
      text += "reg_" + std::to_string(state >> 20) + ": 0x" + std::to_string(state % 99991) + "\n";
    }
    // Even numbers go to top/ and odd ones to top/sub/: top/f0.yaml, top/sub/f1.yaml, top/f2.yaml.
    const std::string dir = f % 2 ? "top/sub/" : "top/";
    tree.push_back(TarMember::file(dir + "f" + std::to_string(f) + ".yaml", text));
  }
  return tree;
}

}  // namespace ombrel_test
