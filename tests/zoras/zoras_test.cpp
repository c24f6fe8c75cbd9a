// Zoras.dll driven the way the program drives it: bound at load time through its
// import library (entry points imported by ordinal), commands run with the current
// directory at the sources' folder, callbacks recorded and queries answered from inside
// the callback.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archiver.h"
#include "testfiles.h"
#include "zoras/zip.h"
#include "zoras_test.h"

namespace {

// ---- The library, bound by ordinal ----------------------------------------------------

struct Lib {
  HMODULE h = GetModuleHandleA("Zoras.dll");
  PFN_ArchiverCommand Command = ArchiverCommand;
  PFN_ArchiverSetLanguage SetLanguage = ArchiverSetLanguage;
  PFN_ArchiverSetMode SetMode = ArchiverSetMode;
  PFN_ArchiverSetCallback SetCallback = ArchiverSetCallback;
  PFN_ArchiverGetLastError GetLastErr = ArchiverGetLastError;
  PFN_ArchiverGetErrorText GetErrorText = ArchiverGetErrorText;
  PFN_ArchiverReply Reply = ArchiverReply;
  PFN_ArchiverCancel Cancel = ArchiverCancel;
};

Lib& L() {
  static Lib lib;
  return lib;
}

// ---- Callback recording ---------------------------------------------------------------

struct Event {
  UINT code;
  std::string name;  // display name, or the query's name
  std::string entry;  // packing: entry name; unpacking: path being written
  uint32_t size = 0;
  LPARAM value = 0;
  DWORD thread = 0;  // thread the callback ran on
};

std::vector<Event> g_events;
std::function<void(const Event&)> g_hook;  // runs inside the callback, after recording
// The program reads different fields of ArchiverEntryRecord when packing and when
// unpacking; the recorder reads only those and requires every other byte to be zero.
enum class Phase { packing, unpacking } g_phase = Phase::packing;

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + n, [](uint8_t c) { return c == 0; });
}

// The text of a record field: terminated inside the field, nothing after the terminator.
std::string Field(const char* f, size_t n, const char* what) {
  size_t len = strnlen(f, n);
  EXPECT_LT(len, n) << what << " is not terminated";
  if (len < n) {
    EXPECT_TRUE(AllZero(f + len, n - len)) << what << " has bytes after its end";
  }
  return std::string(f, len);
}

BOOL CALLBACK Recorder(UINT code, WPARAM, LPARAM data) {
  Event e{code, {}, {}, 0, 0, GetCurrentThreadId()};
  if (code == ARCN_FILE_BEGIN) {
    auto* r = reinterpret_cast<const ArchiverEntryRecord*>(data);
    e.name = Field(r->DisplayName, sizeof r->DisplayName, "DisplayName");
    EXPECT_TRUE(AllZero(r->Reserved1, sizeof r->Reserved1));
    EXPECT_TRUE(AllZero(r->Reserved2, sizeof r->Reserved2));
    if (g_phase == Phase::packing) {
      e.entry = Field(r->EntryName, sizeof r->EntryName, "EntryName");
      e.size = r->PackSize;
      EXPECT_EQ(r->UnpackSize, 0u) << "packing fills the packing size only";
      EXPECT_TRUE(AllZero(r->Path, sizeof r->Path)) << "packing fills no path";
    } else {
      e.entry = Field(r->Path, sizeof r->Path, "Path");
      e.size = r->UnpackSize;
      EXPECT_EQ(r->PackSize, 0u) << "unpacking fills the unpacking size only";
      EXPECT_TRUE(AllZero(r->EntryName, sizeof r->EntryName)) << "unpacking fills no entry name";
    }
  } else if (code == ARCQ_CANNOT_OPEN || code == ARCQ_EXISTS) {
    e.name = reinterpret_cast<const char*>(data);
  } else if (code == ARCN_TOTAL) {
    auto* w = reinterpret_cast<const DWORD*>(data);
    e.value = static_cast<LPARAM>((static_cast<uint64_t>(w[0]) << 32) | w[1]);
  } else {
    e.value = data;
  }
  g_events.push_back(e);
  if (g_hook) g_hook(e);
  return TRUE;
}

std::vector<Event> Only(UINT code) {
  std::vector<Event> out;
  for (const auto& e : g_events)
    if (e.code == code) out.push_back(e);
  return out;
}

// ---- Files ----------------------------------------------------------------------------

std::string Acp(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

void WriteBytes(const std::wstring& path, const std::string& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << Acp(path);
  DWORD n = 0;
  if (!data.empty()) WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  CloseHandle(h);
  ASSERT_EQ(n, data.size());
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// `share` lets the file be read while another handle writes it.
std::string ReadBytes(const std::wstring& path, DWORD share = FILE_SHARE_READ) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
  CloseHandle(h);
  return out;
}

void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      std::wstring p = dir + L"\\" + n;
      SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(p);
      else DeleteFileW(p.c_str());
    } while (FindNextFileW(f, &fd));
    FindClose(f);
  }
  RemoveDirectoryW(dir.c_str());
}

// Every file below `dir`, relative path -> contents; folders map to "<dir>".
void Snapshot(const std::wstring& dir, const std::wstring& rel, std::map<std::wstring, std::string>& out) {
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    std::wstring r = rel.empty() ? n : rel + L"\\" + n;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out[r] = "<dir>";
      Snapshot(dir + L"\\" + n, r, out);
    } else {
      out[r] = ReadBytes(dir + L"\\" + n);
    }
  } while (FindNextFileW(f, &fd));
  FindClose(f);
}

std::map<std::wstring, std::string> Snapshot(const std::wstring& dir) {
  std::map<std::wstring, std::string> m;
  Snapshot(dir, L"", m);
  return m;
}

// Text-like data (compresses) and random data (does not).
std::string TextData(size_t n, unsigned seed) {
  static const char* words[] = {"archive ", "folder ", "velvox ", "deflate ", "record,", "42;", "\r\n", "key "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}
std::string RandomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class ZorasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(L().h) << "Zoras.dll not loaded";
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    root_ = std::wstring(tmp) + L"zoras_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(counter_++);
    RemoveTree(root_);
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    src_ = root_ + L"\\src";
    dst_ = root_ + L"\\dst";
    ASSERT_TRUE(CreateDirectoryW(src_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(dst_.c_str(), nullptr));
    archive_ = root_ + L"\\out.zip";
    GetCurrentDirectoryW(MAX_PATH, saved_cwd_);
    g_events.clear();
    g_hook = nullptr;
    L().SetMode(3);
    L().SetCallback(Recorder);
  }
  void TearDown() override {
    SetCurrentDirectoryW(saved_cwd_);
    g_hook = nullptr;
    RemoveTree(root_);
  }

  // One packing command for a source of src_, as the program builds it.
  DWORD Pack(const std::wstring& name, const std::wstring& archive = {}) {
    bool folder = GetFileAttributesW((src_ + L"\\" + name).c_str()) & FILE_ATTRIBUTE_DIRECTORY;
    std::string cmd = std::string("-A -H -Q ") + (folder ? "-X -R -M " : "") + "\"" +
                      Acp(archive.empty() ? archive_ : archive) + "\" \"" + Acp(name) + "\"";
    SetCurrentDirectoryW(src_.c_str());
    g_phase = Phase::packing;
    return Run(cmd, nullptr);
  }
  DWORD Unpack(const std::wstring& folder, const std::wstring& archive) {
    g_phase = Phase::unpacking;
    return Run("-E -X -R -H -Q -C -O\"" + Acp(folder) + "\" \"" + Acp(archive) + "\"", GetDesktopWindow());
  }
  // Every callback of the command runs on the thread that called ArchiverCommand,
  // although packing reads and compresses on worker threads.
  DWORD Run(const std::string& cmd, HWND owner) {
    const size_t first = g_events.size();
    int rc = L().Command(owner, cmd.c_str());
    DWORD code = 0xDEAD;
    EXPECT_EQ(L().GetLastErr(&code), 0);
    EXPECT_EQ(static_cast<DWORD>(rc), code) << cmd;
    for (size_t i = first; i < g_events.size(); ++i)
      EXPECT_EQ(g_events[i].thread, GetCurrentThreadId()) << "callback " << std::hex << g_events[i].code;
    return code;
  }

  std::wstring root_, src_, dst_, archive_;
  wchar_t saved_cwd_[MAX_PATH];
  static inline int counter_ = 0;
};

// ---- Contract ---------------------------------------------------------------------------

TEST_F(ZorasTest, ExportsEveryEntryPointByOrdinalAndName) {
  static const std::pair<int, const char*> exports[] = {
      {1, "ArchiverCommand"},      {5, "ArchiverSetLanguage"},  {12, "ArchiverSetMode"},
      {14, "ArchiverSetCallback"}, {15, "ArchiverGetLastError"}, {16, "ArchiverGetErrorText"},
      {17, "ArchiverReply"},       {19, "ArchiverCancel"}};
  for (const auto& [ord, name] : exports) {
    FARPROC by_ord = GetProcAddress(L().h, MAKEINTRESOURCEA(ord));
    EXPECT_NE(by_ord, nullptr) << ord;
    EXPECT_EQ(by_ord, GetProcAddress(L().h, name)) << name;
  }
  EXPECT_EQ(L().SetLanguage(256), 0);
  EXPECT_EQ(L().SetLanguage(255), 0);
}

TEST_F(ZorasTest, ErrorTextsAreTheCallersTextsAndCoverOurOwnCodes) {
  char buf[256];
  for (const auto& [code, text] : CallerTexts()) {
    ASSERT_EQ(L().GetErrorText(code, buf, sizeof buf), 0) << std::hex << code;
    EXPECT_STREQ(buf, text) << std::hex << code;
  }
  for (DWORD code : {ARCERR_ARCHIVE_TOO_LARGE, ARCERR_CANNOT_OPEN, ARCERR_READ, ARCERR_WRITE, ARCERR_NO_MEMORY,
                     ARCERR_UNSUPPORTED, ARCERR_NO_ANSWER, ARCERR_LINK_IN_DESTINATION}) {
    ASSERT_EQ(L().GetErrorText(code, buf, sizeof buf), 0) << std::hex << code;
    EXPECT_GT(strlen(buf), 10u);
    EXPECT_TRUE(IsDBCSLeadByte(static_cast<BYTE>(buf[0]))) << "Japanese text expected for " << std::hex << code;
  }
  EXPECT_NE(L().GetErrorText(0x80000006, buf, sizeof buf), 0);  // not a code of ours
  EXPECT_NE(L().GetErrorText(0, buf, sizeof buf), 0);
  // A short buffer gets a terminated text cut at a character boundary.
  ASSERT_EQ(L().GetErrorText(ARCERR_CRC, buf, 5), 0);
  EXPECT_STREQ(buf, "CRC");
}

TEST_F(ZorasTest, AcceptsOnlyTheExactCommandStrings) {
  WriteBytes(src_ + L"\\a.txt", "a");
  SetCurrentDirectoryW(src_.c_str());
  const std::string ar = "\"" + Acp(archive_) + "\"";
  const struct {
    std::string cmd;
    DWORD code;
  } cases[] = {
      {"", ARCERR_INVALID_COMMAND},
      {"-L " + ar, ARCERR_INVALID_COMMAND},
      {"-a -H -Q " + ar + " \"a.txt\"", ARCERR_INVALID_COMMAND},
      {"-A -H -Q  " + ar + " \"a.txt\"", ARCERR_INVALID_COMMAND},       // two spaces
      {"-A -H -Q " + ar + " \"a.txt\" ", ARCERR_INVALID_COMMAND},       // trailing space
      {"-A -H -Q " + ar + " a.txt", ARCERR_INVALID_OPTION},             // unquoted name
      {"-A -H -Q " + ar + " \"a.txt", ARCERR_INVALID_COMMAND},          // unterminated
      {"-A -Q -H " + ar + " \"a.txt\"", ARCERR_INVALID_OPTION},
      {"-A -H -Q -X -R " + ar + " \"a.txt\"", ARCERR_INVALID_OPTION},
      {"-A -H -Q -X -R -M -S " + ar + " \"a.txt\"", ARCERR_INVALID_OPTION},
      {"-A -H -Q -Y " + ar + " \"a.txt\"", ARCERR_INVALID_OPTION},
      {"-A -H -Q", ARCERR_NO_ARCHIVE},
      {"-A -H -Q " + ar, ARCERR_NO_FILE},
      {"-A -H -Q " + ar + " \"a.txt\" \"b.txt\"", ARCERR_TOO_MANY_ITEMS},
      {"-A -H -Q " + ar + " \"..\\a.txt\"", ARCERR_INVALID_VALUE},
      {"-A -H -Q " + ar + " \"missing.txt\"", ARCERR_FILE_NOT_FOUND},
      {"-A -H -Q " + ar + " \"*.txt\"", ARCERR_FILE_NOT_FOUND},
      {"-E -X -R -H -Q -O\"" + Acp(dst_) + "\" " + ar, ARCERR_INVALID_OPTION},
      {"-E -X -R -H -Q -C \"" + Acp(dst_) + "\" " + ar, ARCERR_INVALID_OPTION},
      {"-E -X -R -H -Q -C -O\"" + Acp(dst_) + "\"", ARCERR_NO_ARCHIVE},
      {"-E -X -R -H -Q -C -O\"" + Acp(dst_) + "\" " + ar + " " + ar, ARCERR_TOO_MANY_ITEMS},
      {"-E -X -R -H -Q -C -O\"" + Acp(dst_) + "\" " + ar, ARCERR_ARCHIVE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.cmd, nullptr), c.code) << c.cmd;
    EXPECT_FALSE(Exists(archive_)) << c.cmd;
  }
  // A folder given without the folder options.
  CreateDirectoryW((src_ + L"\\d").c_str(), nullptr);
  WriteBytes(src_ + L"\\d\\x", "x");
  EXPECT_EQ(Run("-A -H -Q " + ar + " \"d\"", nullptr), ARCERR_DIRECTORY_GIVEN);
  EXPECT_TRUE(g_events.empty());
}

// ---- Round trips ------------------------------------------------------------------------

TEST_F(ZorasTest, RoundTripsFilesAndFoldersFromSeveralCommands) {
  // "\u8868" is a character whose second byte in the system code page is '\'.
  const std::wstring hyo = L"\u8868";
  const std::wstring tree = L"tree";
  for (const std::wstring& d : {tree, L"tree\\" + hyo, L"tree\\" + hyo + L"\\\u6df1\u3044",
                                std::wstring(L"tree\\empty_sub"), std::wstring(L"nothing"),
                                std::wstring(L"nothing\\inner")})
    ASSERT_TRUE(CreateDirectoryW((src_ + L"\\" + d).c_str(), nullptr)) << Acp(d);
  WriteBytes(src_ + L"\\tree\\empty.dat", "");
  WriteBytes(src_ + L"\\tree\\" + hyo + L".txt", TextData(5000, 1));
  WriteBytes(src_ + L"\\tree\\" + hyo + L"\\\u6df1\u3044\\mixed.bin",
             TextData(4500000, 2) + RandomData(1200000, 3));  // more blocks than are in flight
  WriteBytes(src_ + L"\\tree\\" + hyo + L"\\noise.bin", RandomData(70000, 4));
  WriteBytes(src_ + L"\\big.log", TextData(2300000, 5));
  WriteBytes(src_ + L"\\" + hyo + L"\u8868.csv", TextData(99, 6));

  // The first command names an empty folder: no archive is left behind.
  EXPECT_EQ(Pack(L"nothing"), ARCERR_FILE_NOT_FOUND);
  EXPECT_FALSE(Exists(archive_));
  EXPECT_EQ(Pack(L"big.log"), 0u);
  EXPECT_EQ(Pack(tree), 0u);
  // A folder without any file: the program expects "file not found" and goes on; the
  // archive stays as it was.
  std::string before = ReadBytes(archive_);
  EXPECT_EQ(Pack(L"nothing"), ARCERR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadBytes(archive_), before);
  EXPECT_EQ(Pack(hyo + L"\u8868.csv"), 0u);

  // Every file was announced once with its size and entry name, its progress ended at 100.
  std::map<std::string, uint32_t> begun;
  for (const auto& e : Only(ARCN_FILE_BEGIN)) {
    EXPECT_EQ(e.name, e.entry);
    begun[e.entry] = e.size;
  }
  EXPECT_EQ(begun.size(), 6u);
  EXPECT_EQ(begun[Acp(L"tree\\" + hyo + L"\\\u6df1\u3044\\mixed.bin")], 5700000u);
  EXPECT_EQ(begun["big.log"], 2300000u);
  EXPECT_EQ(Only(ARCN_FILE_END).size(), 6u);
  // Per file: BEGIN, rising per-cent values ending at 100, END.
  LPARAM last = -1;
  for (size_t i = 0; i < g_events.size(); ++i) {
    const Event& e = g_events[i];
    if (e.code == ARCN_FILE_BEGIN) last = -1;
    if (e.code == ARCN_FILE_PROGRESS) {
      EXPECT_GT(e.value, last);
      EXPECT_LE(e.value, 100);
      last = e.value;
    }
    if (e.code == ARCN_FILE_END) {
      EXPECT_EQ(last, 100);
    }
  }

  g_events.clear();
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  auto want = Snapshot(src_);
  want.erase(L"nothing");
  want.erase(L"nothing\\inner");
  EXPECT_EQ(Snapshot(dst_), want);
  auto total = Only(ARCN_TOTAL);
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].value, 2300000 + 5000 + 5700000 + 70000 + 99);
  auto begins = Only(ARCN_FILE_BEGIN);
  ASSERT_EQ(begins.size(), 6u);
  EXPECT_EQ(begins[0].name, "big.log");
  // The path being written: a new file is written at its own name.
  EXPECT_EQ(begins[0].entry, Acp(dst_) + "\\big.log");
  EXPECT_EQ(begins[0].size, 2300000u);

  // Left for the native check with Debian's tools (zoras_interop).
  ASSERT_TRUE(CopyFileW(archive_.c_str(), (std::wstring(saved_cwd_) + L"\\zoras_interop.zip").c_str(), FALSE));
}

TEST_F(ZorasTest, ExtractsNamesWithoutTheUtf8FlagInTheSystemCodePage) {
  // As older Windows tools write names: in the system code page without the UTF-8 flag,
  // '\' as separator, here after a character whose second byte is '\'.
  std::string legacy = "\x95\x5C\\x.txt";  // "\u8868\x.txt" in code page 932
  std::vector<uint8_t> bytes;
  struct Sink : zoras::ByteSink {
    std::vector<uint8_t>& v;
    explicit Sink(std::vector<uint8_t>& b) : v(b) {}
    bool write(const void* d, size_t n) override {
      v.insert(v.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
      return true;
    }
    bool write_at(uint64_t o, const void* d, size_t n) override {
      memcpy(&v[o], d, n);
      return true;
    }
    uint64_t position() const override { return v.size(); }
  } sink(bytes);
  zoras::ZipWriter w;
  w.start(sink);
  zoras::NewEntry e;
  e.name = legacy;
  ASSERT_EQ(w.begin_entry(e, zoras::kMethodStored), zoras::ZipError::none);
  ASSERT_EQ(w.write_data("hello", 5), zoras::ZipError::none);
  ASSERT_EQ(w.end_entry(0x3610a686, 5, 5, zoras::kMethodStored), zoras::ZipError::none);
  ASSERT_EQ(w.finish(), zoras::ZipError::none);
  // Clear the UTF-8 flag in the local header (6) and the central record (8 after it).
  bytes[7] &= ~0x08;
  size_t cd = bytes.size() - 22 - (46 + legacy.size());
  bytes[cd + 9] &= ~0x08;
  WriteBytes(archive_, std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_EQ(ReadBytes(dst_ + L"\\\u8868\\x.txt"), "hello");
}

// ---- Queries ----------------------------------------------------------------------------

TEST_F(ZorasTest, EveryAnswerToAnExistingFile) {
  for (const wchar_t* n : {L"a.txt", L"b.txt", L"c.txt"}) WriteBytes(src_ + L"\\" + n, "new " + Acp(n));
  CreateDirectoryW((src_ + L"\\set").c_str(), nullptr);
  for (const wchar_t* n : {L"a.txt", L"b.txt", L"c.txt"}) {
    EXPECT_EQ(Pack(n), 0u);
    WriteBytes(src_ + L"\\set\\" + n, "old");
  }
  const struct {
    std::vector<DWORD> answers;  // given in turn to each ARCQ_EXISTS
    DWORD result;
    const char* expect;  // per file: n new, o old
    size_t queries;
  } cases[] = {
      {{ARCR_OVERWRITE, ARCR_SKIP, ARCR_OVERWRITE}, 0, "non", 3},
      {{ARCR_OVERWRITE_ALL}, 0, "nnn", 1},
      {{ARCR_SKIP, ARCR_OVERWRITE_ALL}, 0, "onn", 2},
      {{ARCR_SKIP, ARCR_CANCEL}, ARCERR_CANCELLED, "ooo", 2},
      {{0}, ARCERR_NO_ANSWER, "ooo", 1},
  };
  int k = 0;
  for (const auto& c : cases) {
    std::wstring dst = dst_ + L"\\" + std::to_wstring(k++);
    CreateDirectoryW(dst.c_str(), nullptr);
    for (const wchar_t* n : {L"a.txt", L"b.txt", L"c.txt"}) WriteBytes(dst + L"\\" + n, "old");
    size_t asked = 0;
    g_events.clear();
    g_hook = [&](const Event& e) {
      if (e.code != ARCQ_EXISTS) return;
      DWORD a = asked < c.answers.size() ? c.answers[asked] : 999;
      ++asked;
      if (a) {
        EXPECT_EQ(L().Reply(ARCQ_EXISTS, a, 0), 0);
      }
    };
    EXPECT_EQ(Unpack(dst, archive_), c.result);
    EXPECT_EQ(asked, c.queries);
    EXPECT_EQ(Only(ARCQ_EXISTS).at(0).name, Acp(dst + L"\\a.txt"));
    for (int i = 0; i < 3; ++i) {
      std::wstring n = std::wstring(1, L"abc"[i]) + L".txt";
      EXPECT_EQ(ReadBytes(dst + L"\\" + n), c.expect[i] == 'n' ? "new " + Acp(n) : "old")
          << "case " << k - 1 << " file " << i;
    }
  }
  // Outside a query the answer is refused.
  EXPECT_NE(L().Reply(ARCQ_EXISTS, ARCR_OVERWRITE, 0), 0);
}

TEST_F(ZorasTest, SourceHeldByAnotherHandle) {
  WriteBytes(src_ + L"\\first.txt", TextData(3000, 7));
  CreateDirectoryW((src_ + L"\\d").c_str(), nullptr);
  WriteBytes(src_ + L"\\d\\ok.txt", "ok");
  WriteBytes(src_ + L"\\d\\locked.txt", "locked");
  ASSERT_EQ(Pack(L"first.txt"), 0u);
  const std::string before = ReadBytes(archive_);
  HANDLE lock = CreateFileW((src_ + L"\\d\\locked.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);

  // As the program answers: 32 fails the command and leaves the archive as it was.
  g_hook = [](const Event& e) {
    if (e.code == ARCQ_CANNOT_OPEN) {
      EXPECT_EQ(L().Reply(ARCQ_CANNOT_OPEN, ARCR_CANCEL, 0), 0);
    }
  };
  EXPECT_EQ(Pack(L"d"), ARCERR_CANNOT_OPEN);
  auto q = Only(ARCQ_CANNOT_OPEN);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].name, Acp(src_ + L"\\d\\locked.txt"));
  EXPECT_EQ(ReadBytes(archive_), before);
  // A new archive that fails is removed.
  std::wstring other = root_ + L"\\other.zip";
  EXPECT_EQ(Pack(L"d", other), ARCERR_CANNOT_OPEN);
  EXPECT_FALSE(Exists(other));

  // Skipping packs the rest.
  g_hook = [](const Event& e) {
    if (e.code == ARCQ_CANNOT_OPEN) L().Reply(ARCQ_CANNOT_OPEN, ARCR_SKIP, 0);
  };
  EXPECT_EQ(Pack(L"d"), 0u);
  CloseHandle(lock);
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_EQ(ReadBytes(dst_ + L"\\d\\ok.txt"), "ok");
  EXPECT_FALSE(Exists(dst_ + L"\\d\\locked.txt"));
  EXPECT_EQ(ReadBytes(dst_ + L"\\first.txt"), TextData(3000, 7));
}

TEST_F(ZorasTest, CancelStopsPackingAndUnpacking) {
  CreateDirectoryW((src_ + L"\\d").c_str(), nullptr);
  WriteBytes(src_ + L"\\d\\1.bin", TextData(300000, 8));
  WriteBytes(src_ + L"\\d\\2.bin", TextData(3000000, 9));
  WriteBytes(src_ + L"\\d\\3.bin", TextData(300000, 10));
  WriteBytes(src_ + L"\\x.txt", "x");
  ASSERT_EQ(Pack(L"x.txt"), 0u);
  const std::string before = ReadBytes(archive_);
  g_events.clear();

  // Cancels at the first progress of 2.bin, a file of several blocks.
  std::string current;
  auto cancel_in_second = [&](const Event& e) {
    if (e.code == ARCN_FILE_BEGIN) current = e.name;
    if (e.code == ARCN_FILE_PROGRESS && current == "d\\2.bin") {
      EXPECT_EQ(L().Cancel(), 0);
    }
  };
  g_hook = cancel_in_second;
  EXPECT_EQ(Pack(L"d"), ARCERR_CANCELLED);
  EXPECT_EQ(ReadBytes(archive_), before);  // extended archive put back
  EXPECT_EQ(Only(ARCN_FILE_BEGIN).size(), 2u);
  EXPECT_EQ(g_events.back().code, ARCN_FILE_PROGRESS);  // nothing after the cancel
  EXPECT_LT(g_events.back().value, 100);

  g_hook = nullptr;
  ASSERT_EQ(Pack(L"d"), 0u);
  g_events.clear();
  g_hook = cancel_in_second;
  EXPECT_EQ(Unpack(dst_, archive_), ARCERR_CANCELLED);
  EXPECT_EQ(ReadBytes(dst_ + L"\\x.txt"), "x");
  EXPECT_EQ(ReadBytes(dst_ + L"\\d\\1.bin"), TextData(300000, 8));
  EXPECT_FALSE(Exists(dst_ + L"\\d\\2.bin"));  // the file being written is removed
  EXPECT_FALSE(Exists(dst_ + L"\\d\\3.bin"));
  EXPECT_NE(L().Cancel(), 0);  // nothing running
}

TEST_F(ZorasTest, CommandInsideTheCallbackIsRefused) {
  WriteBytes(src_ + L"\\x.txt", "x");
  DWORD inner = 0;
  g_hook = [&](const Event& e) {
    if (e.code == ARCN_FILE_BEGIN) inner = static_cast<DWORD>(L().Command(nullptr, "-A -H -Q \"y.zip\" \"x.txt\""));
  };
  EXPECT_EQ(Pack(L"x.txt"), 0u);
  EXPECT_EQ(inner, ARCERR_BUSY);
}

// ---- Hostile and damaged archives ------------------------------------------------------

struct VecSink : zoras::ByteSink {
  std::vector<uint8_t> v;
  bool write(const void* d, size_t n) override {
    v.insert(v.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    return true;
  }
  bool write_at(uint64_t o, const void* d, size_t n) override {
    memcpy(&v[o], d, n);
    return true;
  }
  uint64_t position() const override { return v.size(); }
};

// CRC-32 (the reflected 0xEDB88320 polynomial), computed independently of zlib.
uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return crc ^ 0xFFFFFFFF;
}

std::string ArchiveOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  VecSink sink;
  zoras::ZipWriter w;
  w.start(sink);
  for (const auto& [name, data] : entries) {
    zoras::NewEntry e;
    e.name = name;
    EXPECT_EQ(w.begin_entry(e, zoras::kMethodStored), zoras::ZipError::none);
    w.write_data(data.data(), data.size());
    w.end_entry(Crc32(data), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                zoras::kMethodStored);
  }
  w.finish();
  return std::string(sink.v.begin(), sink.v.end());
}

TEST_F(ZorasTest, RefusesNamesThatLeaveTheFolderBeforeWritingAnything) {
  const char* names[] = {
      "../evil.txt", "..\\evil.txt", "a/../../evil.txt", "a/./b.txt", "/abs.txt", "\\abs.txt",
      "C:/evil.txt", "C:evil.txt", "//server/share/evil.txt", "\\\\?\\C:\\evil.txt", "file.txt:stream",
      "CON", "nul.txt", "a/aux/b.txt", "COM1.log", "lpt9", "CONOUT$", "com\xC2\xB9", "CON .txt",
      "dot.", "space ", "a<b", "a>b", "a|b", "a\"b", "a?b", "a*b", "ctl\x01.txt", "bad\xFF\xFEutf8",
      "a//b.txt", "..",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    WriteBytes(archive_, ArchiveOf({{"first.txt", "fine"}, {name, "evil"}}));
    std::wstring dst = dst_ + L"\\in";
    CreateDirectoryW(dst.c_str(), nullptr);
    g_events.clear();
    EXPECT_EQ(Unpack(dst, archive_), ARCERR_BAD_FORMAT);
    EXPECT_TRUE(Snapshot(dst).empty());
    EXPECT_TRUE(Only(ARCN_FILE_BEGIN).empty());
    EXPECT_FALSE(Exists(dst_ + L"\\evil.txt"));
    EXPECT_FALSE(Exists(root_ + L"\\evil.txt"));
    RemoveTree(dst);
  }
  // A path the caller could not handle (MAX_PATH) is refused before anything is written.
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += std::string(30, static_cast<char>('a' + i)) + "/";
  WriteBytes(archive_, ArchiveOf({{"first.txt", "fine"}, {deep + "f.txt", "deep"}}));
  EXPECT_EQ(Unpack(dst_, archive_), ARCERR_PATH_TOO_LONG);
  EXPECT_TRUE(Snapshot(dst_).empty());

  // The same archive with harmless names extracts.
  WriteBytes(archive_, ArchiveOf({{"first.txt", "fine"}, {"a/b.c/console.txt", "ok"}, {"COM10", "ok"},
                                  {"x..y", "ok"}}));
  EXPECT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_EQ(ReadBytes(dst_ + L"\\a\\b.c\\console.txt"), "ok");
  EXPECT_EQ(ReadBytes(dst_ + L"\\x..y"), "ok");
}

TEST_F(ZorasTest, ReportedPathsNeverNameAnotherFile) {
  // U+00A5 and U+2215 have no exact form in code page 932; a best-fit conversion turns
  // them into '\\' and '/', and the caller, which deletes the reported path when the
  // user cancels, would then delete a file outside the folder.
  for (const char* name : {"..\xC2\xA5victim", "..\xE2\x88\x95victim"}) {
    SCOPED_TRACE(name);
    WriteBytes(archive_, ArchiveOf({{name, "data"}}));
    WriteBytes(root_ + L"\\victim", "keep");
    g_events.clear();
    g_hook = [&](const Event& e) {
      if (e.code == ARCN_FILE_PROGRESS) {
        EXPECT_EQ(L().Cancel(), 0);
      }
    };
    EXPECT_EQ(Unpack(dst_, archive_), ARCERR_CANCELLED);
    auto begins = Only(ARCN_FILE_BEGIN);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].entry.find_first_of("\\/", Acp(dst_).size() + 1), std::string::npos) << begins[0].entry;
    // What the program does after a cancel: delete the reported path.
    DeleteFileA(begins[0].entry.c_str());
    EXPECT_EQ(ReadBytes(root_ + L"\\victim"), "keep");
  }
}

TEST_F(ZorasTest, DamagedArchivesFailWithoutShortFiles) {
  const std::string big = TextData(400000, 11) + RandomData(5000, 12);
  WriteBytes(src_ + L"\\one.txt", "small first file");
  WriteBytes(src_ + L"\\two.bin", big);
  ASSERT_EQ(Pack(L"one.txt"), 0u);
  ASSERT_EQ(Pack(L"two.bin"), 0u);
  const std::string good = ReadBytes(archive_);
  const size_t cd = good.size() - 22 - 2 * 46 - 7 - 7 - 2 * 9;  // start of the central directory
  ASSERT_EQ(good.substr(cd, 4), "PK\x01\x02");
  const size_t two_data = good.find("two.bin") + 7 + 9;   // data of the second entry
  const struct {
    const char* what;
    std::function<std::string(std::string)> damage;
    std::vector<DWORD> codes;
  } cases[] = {
      {"empty", [](std::string) { return std::string(); }, {ARCERR_BAD_FORMAT}},
      {"not a zip", [](std::string s) { return std::string(s.size(), 'x'); }, {ARCERR_BAD_FORMAT}},
      {"cut in half", [](std::string s) { return s.substr(0, s.size() / 2); }, {ARCERR_BAD_FORMAT}},
      {"last byte missing", [](std::string s) { return s.substr(0, s.size() - 1); }, {ARCERR_BAD_FORMAT}},
      {"central directory gone",
       [=](std::string s) { return s.substr(0, cd) + s.substr(s.size() - 22); }, {ARCERR_BAD_FORMAT}},
      {"data byte flipped", [=](std::string s) { s[two_data + 20000] ^= 0x55; return s; },
       {ARCERR_BAD_FORMAT, ARCERR_CRC}},
      {"crc wrong", [=](std::string s) { s[cd + 46 + 7 + 9 + 16] ^= 1; return s; }, {ARCERR_BAD_FORMAT}},
      {"size too large", [=](std::string s) { s[cd + 46 + 7 + 9 + 24 + 2] ^= 1; return s; }, {ARCERR_BAD_FORMAT}},
      {"offset outside", [=](std::string s) { s[cd + 46 + 7 + 9 + 42 + 3] = 0x7F; return s; }, {ARCERR_BAD_FORMAT}},
      {"encrypted", [=](std::string s) {
         s[cd + 46 + 7 + 9 + 8] |= 1;
         s[good.find("PK\x03\x04", 1) + 6] |= 1;
         return s; }, {ARCERR_UNSUPPORTED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(archive_, c.damage(good));
    std::wstring dst = dst_ + L"\\in";
    CreateDirectoryW(dst.c_str(), nullptr);
    DWORD code = Unpack(dst, archive_);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << std::hex << code;
    // Whatever exists is complete and right.
    for (const auto& [name, data] : Snapshot(dst))
      EXPECT_EQ(data, name == L"one.txt" ? "small first file" : big) << Acp(name);
    RemoveTree(dst);
  }
}

// ---- Archives built byte by byte ---------------------------------------------------------

uint32_t Get32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
void Set32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Offsets of the central records of an archive without comment.
std::vector<size_t> CentralRecords(const std::string& zip) {
  const size_t end = zip.size() - 22;
  std::vector<size_t> out;
  for (size_t at = Get32(zip, end + 16), n = 0; n < Get16(zip, end + 10); ++n) {
    out.push_back(at);
    at += 46 + Get16(zip, at + 28) + Get16(zip, at + 30) + Get16(zip, at + 32);
  }
  return out;
}

// As older Windows tools write names: in the system code page, without the UTF-8 flag.
std::string WithoutUtf8Flag(std::string zip) {
  for (size_t rec : CentralRecords(zip)) {
    zip[rec + 9] &= ~0x08;
    zip[Get32(zip, rec + 42) + 7] &= ~0x08;
  }
  return zip;
}

// ---- Extraction never costs the user a file ----------------------------------------------

TEST_F(ZorasTest, AnExistingFileIsReplacedOnlyByACompleteCheckedOne) {
  const std::string content = TextData(3000000, 21);  // three output chunks
  const std::string stored = ArchiveOf({{"a.txt", content}});
  // One data byte changed, headers consistent: only the data's CRC-32 can tell.
  std::string bad_crc = stored;
  bad_crc[30 + 5 + 2500000] ^= 0x20;
  // Deflated, declaring one byte more than its stream holds (both headers agree).
  WriteBytes(src_ + L"\\a.txt", content);
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  std::string short_stream = ReadBytes(archive_);
  ASSERT_EQ(CentralRecords(short_stream).size(), 1u);
  const size_t rec = CentralRecords(short_stream)[0];
  ASSERT_EQ(Get16(short_stream, rec + 10), zoras::kMethodDeflate);
  Set32(short_stream, rec + 24, Get32(short_stream, rec + 24) + 1);
  Set32(short_stream, 22, Get32(short_stream, 22) + 1);

  auto cancel_at = [](bool at_100) {
    return [at_100](const Event& e) {
      if (e.code == ARCN_FILE_PROGRESS && (e.value == 100) == at_100) {
        EXPECT_EQ(L().Cancel(), 0);
      }
    };
  };
  const struct {
    const char* what;
    std::string archive;
    std::function<void(const Event&)> hook;
    DWORD code;
  } cases[] = {
      {"complete", stored, nullptr, 0},
      {"data CRC wrong", bad_crc, nullptr, ARCERR_CRC},
      {"stream shorter than declared", short_stream, nullptr, ARCERR_BAD_FORMAT},
      {"cancel inside the file", stored, cancel_at(false), ARCERR_CANCELLED},
      {"cancel at 100 per cent", stored, cancel_at(true), ARCERR_CANCELLED},
  };
  int k = 0;
  for (const auto& c : cases) {
    for (bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (existed ? ", over an existing file" : ", new file"));
      const std::wstring dst = dst_ + L"\\" + std::to_wstring(k++);
      ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
      if (existed) WriteBytes(dst + L"\\a.txt", "the user's file");
      WriteBytes(archive_, c.archive);
      g_events.clear();
      g_hook = [&](const Event& e) {
        if (e.code == ARCN_FILE_BEGIN) {
          // Made by the library already: the target itself when it is new, otherwise a
          // temporary file beside it.
          EXPECT_TRUE(Exists(Wide(e.entry))) << e.entry;
          EXPECT_EQ(e.entry == Acp(dst) + "\\a.txt", !existed) << e.entry;
        }
        if (e.code == ARCQ_EXISTS) {
          EXPECT_EQ(L().Reply(ARCQ_EXISTS, ARCR_OVERWRITE, 0), 0);
        }
        if (c.hook) c.hook(e);
      };
      EXPECT_EQ(Unpack(dst, archive_), c.code);
      g_hook = nullptr;
      EXPECT_EQ(Only(ARCQ_EXISTS).size(), existed ? 1u : 0u);
      // Nothing is deleted by the caller: what the library did not complete is gone.
      std::map<std::wstring, std::string> want;
      if (c.code == 0) want[L"a.txt"] = content;
      else if (existed) want[L"a.txt"] = "the user's file";
      EXPECT_EQ(Snapshot(dst), want);
    }
  }
}

// A file the user allowed to be replaced is replaced whatever its attributes, and
// nothing of the temporary name stays beside it.
TEST_F(ZorasTest, AnExistingFileWithAttributesIsReplacedWhenAllowed) {
  WriteBytes(src_ + L"\\a.txt", "new");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  const DWORD attributes[] = {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
  int k = 0;
  for (DWORD a : attributes) {
    SCOPED_TRACE(a);
    const std::wstring dst = dst_ + L"\\r" + std::to_wstring(k++);
    ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
    WriteBytes(dst + L"\\a.txt", "the user's file");
    ASSERT_TRUE(SetFileAttributesW((dst + L"\\a.txt").c_str(), a));
    g_hook = [](const Event& e) {
      if (e.code == ARCQ_EXISTS) {
        EXPECT_EQ(L().Reply(ARCQ_EXISTS, ARCR_OVERWRITE, 0), 0);
      }
    };
    EXPECT_EQ(Unpack(dst, archive_), 0u);
    g_hook = nullptr;
    SetFileAttributesW((dst + L"\\a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(Snapshot(dst), (std::map<std::wstring, std::string>{{L"a.txt", "new"}}));
  }
}

// The file replaced is the one the user was asked about. From the question to the
// rename nobody can move it away and put another file under its name; attributes are
// cleared through a handle on it, never by a name that could by then lead to another
// file.
TEST_F(ZorasTest, TheFileAskedAboutIsTheOneReplaced) {
  WriteBytes(src_ + L"\\a.txt", "new");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  const std::wstring target = dst_ + L"\\a.txt", other = dst_ + L"\\other.txt";
  WriteBytes(target, "the user's file");
  WriteBytes(other, "another file");
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_READONLY));
  bool swapped = false;
  g_hook = [&](const Event& e) {
    if (e.code == ARCQ_EXISTS) {
      EXPECT_EQ(L().Reply(ARCQ_EXISTS, ARCR_OVERWRITE, 0), 0);
    } else if (e.code == ARCN_FILE_PROGRESS && e.value == 100) {
      // The file is complete; its rename comes next.
      swapped = MoveFileExW(target.c_str(), (dst_ + L"\\away.txt").c_str(), 0) &&
                MoveFileExW(other.c_str(), target.c_str(), 0);
    }
  };
  EXPECT_EQ(Unpack(dst_, archive_), 0u);
  g_hook = nullptr;
  EXPECT_FALSE(swapped) << "the file asked about was moved away";
  const DWORD attributes = GetFileAttributesW(other.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
      << "the other file's attributes were changed";
  SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Snapshot(dst_), (std::map<std::wstring, std::string>{{L"a.txt", "new"}, {L"other.txt", "another file"}}));
}

TEST_F(ZorasTest, LegacyNameEndingInASecondByte0x5CIsAFile) {
  // "\u8868" and "\u30bd" end in 0x5C in code page 932; "sub\" ends in a real separator.
  const std::string zip = WithoutUtf8Flag(ArchiveOf(
      {{"\x95\x5C", "hyo"}, {"\x83\x5C", "so"}, {"sub\\", ""}, {"sub\\\x95\x5C", "inner"}}));
  WriteBytes(archive_, zip);
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  const std::map<std::wstring, std::string> want = {
      {L"\u8868", "hyo"}, {L"\u30bd", "so"}, {L"sub", "<dir>"}, {L"sub\\\u8868", "inner"}};
  EXPECT_EQ(Snapshot(dst_), want);
  ASSERT_EQ(Only(ARCN_TOTAL).size(), 1u);
  EXPECT_EQ(Only(ARCN_TOTAL)[0].value, 3 + 2 + 5);
  EXPECT_EQ(Only(ARCN_FILE_BEGIN).size(), 3u);
  // A folder entry holding data is still refused, whatever the code page.
  WriteBytes(archive_, WithoutUtf8Flag(ArchiveOf({{"ok.txt", "ok"}, {"sub\\", "data"}})));
  const std::wstring in = dst_ + L"\\in";
  EXPECT_EQ(Unpack(in, archive_), ARCERR_BAD_FORMAT);
  EXPECT_FALSE(Exists(in));
}

TEST_F(ZorasTest, ArchiveDeclaringMoreThanTheFreeSpaceFailsBeforeWritingAnything) {
  // 2000 entries of 4 GiB each (8.6 TB) in a few kilobytes: their streams are empty.
  VecSink sink;
  zoras::ZipWriter w;
  w.start(sink);
  for (int i = 0; i < 2000; ++i) {
    zoras::NewEntry e;
    e.name = "f" + std::to_string(i);
    ASSERT_EQ(w.begin_entry(e, zoras::kMethodDeflate), zoras::ZipError::none);
    ASSERT_EQ(w.write_data("\x03\x00", 2), zoras::ZipError::none);
    ASSERT_EQ(w.end_entry(0, 2, 0xFFFFFFFEu, zoras::kMethodDeflate), zoras::ZipError::none);
  }
  ASSERT_EQ(w.finish(), zoras::ZipError::none);
  WriteBytes(archive_, std::string(sink.v.begin(), sink.v.end()));
  ULARGE_INTEGER avail;
  ASSERT_TRUE(GetDiskFreeSpaceExW(dst_.c_str(), &avail, nullptr, nullptr));
  ASSERT_LT(avail.QuadPart, 2000ull * 0xFFFFFFFEu);
  const std::wstring dst = dst_ + L"\\new";
  EXPECT_EQ(Unpack(dst, archive_), ARCERR_WRITE);
  EXPECT_TRUE(g_events.empty());  // no total, no file begun
  EXPECT_FALSE(Exists(dst));
}

// ---- Archives that other tools wrote ----------------------------------------------------

using Tree = std::map<std::wstring, std::string>;

// An archive of tests/zoras/fixtures (made by make.sh there), copied beside the program.
std::string Fixture(const char* name) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe);
  dir.resize(dir.rfind(L'\\'));
  const std::string bytes = ReadBytes(dir + L"\\zoras_fixtures\\" + Wide(name));
  EXPECT_NE(bytes, "<missing>") << name;
  return bytes;
}

// What most fixtures hold. In code page 932 the second bytes of U+8868 and U+30BD are
// '\\'.
const Tree& JapaneseTree() {
  static const Tree tree = {
      {L"\u5831\u544a\u66f8", "<dir>"},
      {L"\u5831\u544a\u66f8\\\u58f2\u4e0a.txt", "sales figures\n"},
      {L"\u8868\u793a", "<dir>"},
      {L"\u8868\u793a\\\u30bd\u30d5\u30c8.txt", "software list\n"}};
  return tree;
}

TEST_F(ZorasTest, ExtractsWhatOtherToolsWrote) {
  const struct {
    const char* file;
    const char* what;
    Tree tree;
  } cases[] = {
      {"python_utf8.zip", "Python zipfile: UTF-8 names with the flag", JapaneseTree()},
      {"python_descriptor.zip", "Python zipfile into a pipe: data descriptors", JapaneseTree()},
      {"python_zip64.zip", "Python zipfile, force_zip64: sizes in local Zip64 fields only", JapaneseTree()},
      {"python_zip64_end.zip", "Python zipfile past its Zip64 threshold: central Zip64 fields, Zip64 end record",
       JapaneseTree()},
      {"7z.zip", "7-Zip: UTF-8 names with the flag", JapaneseTree()},
      {"infozip_unix.zip", "Info-ZIP on Unix: UTF-8 names without the flag", JapaneseTree()},
      {"cp932.zip", "code page 932 names without the flag, MS-DOS host", JapaneseTree()},
      {"unicode_path.zip", "OEM names, one with '?', and Info-ZIP's Unicode Path field",
       {{L"\u5831\u544a\u66f8", "<dir>"}, {L"\u5831\u544a\u66f8\\\U00020BB7\u7530.txt", "yoshida\n"}}},
      {"infozip_stdin.zip", "Info-ZIP from standard input: local Zip64 fields, Zip64 end record",
       {{L"-", "from standard input\n"}}},
      {"infozip_pipe.zip", "Info-ZIP into a pipe: data descriptor with Zip64 sizes", {{L"-", "through a pipe\n"}}},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    WriteBytes(archive_, Fixture(c.file));
    const std::wstring dst = dst_ + L"\\" + std::to_wstring(k++);
    EXPECT_EQ(Unpack(dst, archive_), 0u);
    EXPECT_EQ(Snapshot(dst), c.tree);
  }
}

std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// An entry of an archive made byte by byte: stored, `extra` in both of its headers.
struct RawEntry {
  std::string name;  // as stored
  std::string data;
  uint16_t flags = 0;  // 0x800: the name is UTF-8
  unsigned host = 0;   // 0 MS-DOS, 3 Unix
  std::string extra;
};

std::string RawArchive(const std::vector<RawEntry>& entries) {
  std::string body, central;
  for (const auto& e : entries) {
    const std::string common = Le(20, 2) + Le(e.flags, 2) + Le(0, 2) + Le(0, 4) + Le(Crc32(e.data), 4) +
                               Le(e.data.size(), 4) + Le(e.data.size(), 4) + Le(e.name.size(), 2) +
                               Le(e.extra.size(), 2);
    central += "PK\x01\x02" + Le(e.host << 8 | 20, 2) + common + Le(0, 6) + Le(0, 4) + Le(body.size(), 4) +
               e.name + e.extra;
    body += "PK\x03\x04" + common + e.name + e.extra + e.data;
  }
  return body + central + "PK\x05\x06" + Le(0, 4) + Le(entries.size(), 2) + Le(entries.size(), 2) +
         Le(central.size(), 4) + Le(body.size(), 4) + Le(0, 2);
}

// Info-ZIP's Unicode Path field: version, CRC-32 of the header's name, the UTF-8 name.
std::string UnicodePath(const std::string& header_name, const std::string& utf8, char version = 1) {
  const std::string field = std::string(1, version) + Le(Crc32(header_name), 4) + utf8;
  return Le(0x7075, 2) + Le(field.size(), 2) + field;
}

// Whatever a name is decoded from (the UTF-8 flag, the Unicode Path field, a Unix host's
// UTF-8, the OEM code page), the decoded name is what is checked.
TEST_F(ZorasTest, NamesFromEverySourceAreCheckedOnceDecoded) {
  const std::string hou = "\x95\xf1";  // U+5831 in code page 932
  const std::wstring hou_txt = L"\u5831.txt";
  const struct {
    const char* what;
    RawEntry entry;
    DWORD code;
    Tree tree;  // besides first.txt
  } cases[] = {
      {"Unicode Path field of the name", {"?.txt", "x", 0, 0, UnicodePath("?.txt", "\xF0\xA0\xAE\xB7.txt")}, 0,
       {{L"\U00020BB7.txt", "x"}}},
      {"Unicode Path field left from another name", {hou + ".txt", "x", 0, 0, UnicodePath("old.txt", "old.txt")},
       0, {{hou_txt, "x"}}},
      {"Unicode Path field of another version", {hou + ".txt", "x", 0, 0, UnicodePath(hou + ".txt", "v2.txt", 2)},
       0, {{hou_txt, "x"}}},
      {"Unicode Path field that is not UTF-8", {hou + ".txt", "x", 0, 0, UnicodePath(hou + ".txt", "\xFF.txt")}, 0,
       {{hou_txt, "x"}}},
      {"the UTF-8 flag outranks the field", {"name.txt", "x", 0x800, 0, UnicodePath("name.txt", "field.txt")}, 0,
       {{L"name.txt", "x"}}},
      {"Unix host, a name that is not UTF-8", {hou + ".txt", "x", 0, 3, ""}, 0, {{hou_txt, "x"}}},
      {"Unicode Path field leaving the folder", {"a.txt", "x", 0, 0, UnicodePath("a.txt", "../evil.txt")},
       ARCERR_BAD_FORMAT, {}},
      {"Unicode Path field with a drive", {"a.txt", "x", 0, 0, UnicodePath("a.txt", "C:evil.txt")},
       ARCERR_BAD_FORMAT, {}},
      {"Unicode Path field naming a device", {"a.txt", "x", 0, 0, UnicodePath("a.txt", "d/NUL.txt")},
       ARCERR_BAD_FORMAT, {}},
      {"Unix host's UTF-8 name leaving the folder", {"\xE8\xA1\xA8/../../evil.txt", "x", 0, 3, ""},
       ARCERR_BAD_FORMAT, {}},
      {"code page name leaving the folder once decoded", {"\x83\x5C\\..\\..\\evil.txt", "x", 0, 0, ""},
       ARCERR_BAD_FORMAT, {}},
      {"code page bytes that are no name", {"a\x81", "x", 0, 0, ""}, ARCERR_BAD_FORMAT, {}},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(archive_, RawArchive({{"first.txt", "fine", 0, 0, ""}, c.entry}));
    const std::wstring dst = dst_ + L"\\" + std::to_wstring(k++);
    ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
    g_events.clear();
    EXPECT_EQ(Unpack(dst, archive_), c.code);
    Tree want = c.tree;
    if (c.code == 0) want[L"first.txt"] = "fine";
    EXPECT_EQ(Snapshot(dst), want);
    if (c.code != 0) {
      EXPECT_TRUE(Only(ARCN_FILE_BEGIN).empty());
    }
    EXPECT_FALSE(Exists(dst_ + L"\\evil.txt"));
    EXPECT_FALSE(Exists(root_ + L"\\evil.txt"));
  }
}

// Names without the UTF-8 flag from a DOS or Windows host are read in the system's OEM
// code page, as Windows' own archive folders read them, not in the ANSI code page. In
// the build's Japanese prefix both are 932; codepage.sh runs this case again where Wine
// gives 1252 and 437 (named by VX_ZORAS_CODE_PAGES).
TEST_F(ZorasTest, NamesOfACodePageAreReadInTheOemCodePage) {
  char pages[32] = "";
  if (GetEnvironmentVariableA("VX_ZORAS_CODE_PAGES", pages, sizeof pages)) {
    EXPECT_EQ(std::to_string(GetACP()) + "," + std::to_string(GetOEMCP()), pages);
  }
  // U+5516 in code page 932, U+00EA U+00E1 in 437, U+02C6 U+00A0 in 1252.
  const std::string raw = "\x88\xA0.txt";
  auto decoded = [&](UINT cp) {
    wchar_t w[32] = {};
    EXPECT_GT(MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, raw.c_str(), -1, w, 32), 0) << cp;
    return std::wstring(w);
  };
  WriteBytes(archive_, RawArchive({{raw, "x", 0, 0, ""}}));
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_EQ(Snapshot(dst_), (Tree{{decoded(GetOEMCP()), "x"}}));
  if (GetACP() != GetOEMCP()) {
    EXPECT_NE(decoded(GetACP()), decoded(GetOEMCP()));
  }
}

uint64_t Get64(const std::string& s, size_t at) { return Get32(s, at) | uint64_t{Get32(s, at + 4)} << 32; }
void Set64(std::string& s, size_t at, uint64_t v) {
  Set32(s, at, static_cast<uint32_t>(v));
  Set32(s, at + 4, static_cast<uint32_t>(v >> 32));
}
void Set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Zip64 values are held to the archive's bounds and to the records that state them
// again; none may wrap, point outside or disagree.
TEST_F(ZorasTest, Zip64RecordsAreHeldToTheArchiveAndToEachOther) {
  const std::string end64 = Fixture("python_zip64_end.zip");
  const size_t end = end64.size() - 22, locator = end - 20;
  ASSERT_EQ(end64.substr(locator, 4), "PK\x06\x07");
  const size_t record = static_cast<size_t>(Get64(end64, locator + 8));
  ASSERT_EQ(end64.substr(record, 4), "PK\x06\x06");
  // The second entry, a file after the first: sizes and offset in its Zip64 field.
  size_t second = static_cast<size_t>(Get64(end64, record + 48));
  second += 46 + Get16(end64, second + 28) + Get16(end64, second + 30) + Get16(end64, second + 32);
  const size_t field = second + 46 + Get16(end64, second + 28);
  ASSERT_EQ(Get16(end64, field), 1);
  ASSERT_EQ(Get16(end64, field + 2), 24);
  // Sizes in the local headers' Zip64 fields only.
  const std::string local64 = Fixture("python_zip64.zip");
  const size_t lh = Get32(local64, CentralRecords(local64).at(1) + 42);
  const size_t lfield = lh + 30 + Get16(local64, lh + 26);
  ASSERT_EQ(Get16(local64, lfield), 1);
  const std::string plain = Fixture("python_utf8.zip");

  using Edit = std::function<void(std::string&)>;
  const struct {
    const char* what;
    const std::string& zip;
    Edit edit;
    DWORD code;
  } cases[] = {
      {"locator beyond the archive", end64, [&](std::string& s) { Set64(s, locator + 8, s.size()); },
       ARCERR_BAD_FORMAT},
      {"locator at the central directory", end64,
       [&](std::string& s) { Set64(s, locator + 8, Get64(s, record + 48)); }, ARCERR_BAD_FORMAT},
      {"locator of a second disk", end64, [&](std::string& s) { Set32(s, locator + 16, 2); }, ARCERR_UNSUPPORTED},
      {"Zip64 end record longer than the room before the locator", end64,
       [&](std::string& s) { Set64(s, record + 4, Get64(s, record + 4) + 8); }, ARCERR_BAD_FORMAT},
      {"entry counts that disagree", end64,
       [&](std::string& s) {
         Set16(s, end + 8, 3);
         Set16(s, end + 10, 3);
       },
       ARCERR_BAD_FORMAT},
      {"more entries than 16 bits count", end64,
       [&](std::string& s) {
         Set64(s, record + 24, 0x10000);
         Set64(s, record + 32, 0x10000);
         Set16(s, end + 8, 0xFFFF);
         Set16(s, end + 10, 0xFFFF);
       },
       ARCERR_UNSUPPORTED},
      {"central directory size that wraps", end64,
       [&](std::string& s) {
         Set64(s, record + 40, ~0ull - 7);
         Set32(s, end + 12, 0xFFFFFFFF);
       },
       ARCERR_BAD_FORMAT},
      {"central directory offset that wraps", end64,
       [&](std::string& s) {
         Set64(s, record + 48, ~0ull - 15);
         Set32(s, end + 16, 0xFFFFFFFF);
       },
       ARCERR_BAD_FORMAT},
      {"escaped offset without Zip64 records", plain,
       [](std::string& s) { Set32(s, s.size() - 22 + 16, 0xFFFFFFFF); }, ARCERR_BAD_FORMAT},
      {"entry beyond the archive", end64, [&](std::string& s) { Set64(s, field + 20, 1ull << 63); },
       ARCERR_BAD_FORMAT},
      {"entry of 4 GiB", end64, [&](std::string& s) { Set64(s, field + 4, 1ull << 32); }, ARCERR_UNSUPPORTED},
      {"Zip64 field lacking the escaped offset", end64, [&](std::string& s) { Set16(s, field + 2, 16); },
       ARCERR_BAD_FORMAT},
      {"local Zip64 size unlike the central one", local64,
       [&](std::string& s) { Set64(s, lfield + 4, Get64(s, lfield + 4) + 1); }, ARCERR_BAD_FORMAT},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = c.zip;
    c.edit(zip);
    WriteBytes(archive_, zip);
    const std::wstring dst = dst_ + L"\\" + std::to_wstring(k++);
    g_events.clear();
    EXPECT_EQ(Unpack(dst, archive_), c.code);
    EXPECT_TRUE(g_events.empty());
    EXPECT_FALSE(Exists(dst));
  }
}

// ---- Contract promises -------------------------------------------------------------------

TEST_F(ZorasTest, ArchiveStaysReadableWhileItIsExtended) {
  WriteBytes(src_ + L"\\a.txt", "first command");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  const size_t before = ReadBytes(archive_).size();
  ASSERT_TRUE(CreateDirectoryW((src_ + L"\\d").c_str(), nullptr));
  WriteBytes(src_ + L"\\d\\noise.bin", RandomData(3500000, 22));  // stored, in 1 MiB blocks
  for (int i = 0; i < 5; ++i) WriteBytes(src_ + L"\\d\\" + std::to_wstring(i) + L".txt", TextData(20000, i));
  // Whenever the process stopped, the archive file would be what is on disk now.
  int grown = 0;
  g_hook = [&](const Event& e) {
    if (e.code != ARCN_FILE_PROGRESS && e.code != ARCN_FILE_BEGIN) return;
    const std::string now = ReadBytes(archive_, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(now, "<missing>");
    if (now.size() > before) ++grown;
    zoras::MemorySource src(now.data(), now.size());
    zoras::ZipReader r;
    ASSERT_EQ(r.open(src), zoras::ZipError::none) << "at " << now.size() << " bytes";
    ASSERT_GE(r.entries().size(), 1u);
    EXPECT_EQ(r.entries()[0].name, "a.txt");
    zoras::EntryReader in(src, r.entries()[0]);
    char buf[64];
    size_t got = 0, total = 0;
    do {
      ASSERT_EQ(in.read(reinterpret_cast<uint8_t*>(buf) + total, sizeof buf - total, got), zoras::ZipError::none);
      total += got;
    } while (got);
    EXPECT_EQ(std::string(buf, total), "first command");
  };
  ASSERT_EQ(Pack(L"d"), 0u);
  g_hook = nullptr;
  EXPECT_GE(grown, 2);  // the checks saw new entries on disk, not only the old archive
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_EQ(ReadBytes(dst_ + L"\\d\\noise.bin"), RandomData(3500000, 22));
  EXPECT_EQ(ReadBytes(dst_ + L"\\a.txt"), "first command");
}

// A caller's reservation: an empty file it created and holds delete-on-close. The archive
// is written into that very file (a failing command leaves it empty, not deleted), so
// the plaintext goes when the holder's handle goes.
TEST_F(ZorasTest, AnEmptyHeldFileIsWrittenInPlace) {
  HANDLE held = CreateFileW(archive_.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CreateDirectoryW((src_ + L"\\nofiles").c_str(), nullptr));
  EXPECT_EQ(Pack(L"nofiles"), ARCERR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadBytes(archive_, FILE_SHARE_READ | FILE_SHARE_DELETE), "") << "a failed command leaves the reservation empty";
  WriteBytes(src_ + L"\\a.txt", "secret");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_EQ(ReadBytes(dst_ + L"\\a.txt"), "secret");
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(archive_), "<missing>") << "the archive went with the holder's handle";
}

// Adding to an archive keeps the new central directory in memory until the last entry
// is written. A directory larger than the file buffer (here about 1.1 MiB: 4,500 entries
// with long names) once made the writer spin forever with a temporary archive of
// plaintext left behind.
TEST_F(ZorasTest, ADirectoryLargerThanTheWriteBufferIsAddedToAnArchive) {
  WriteBytes(src_ + L"\\a.txt", "first command");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  ASSERT_TRUE(CreateDirectoryW((src_ + L"\\d").c_str(), nullptr));
  const std::wstring stem(200 - 6, L'n');
  constexpr int kFiles = 4500;
  for (int i = 0; i < kFiles; ++i) {
    wchar_t num[8];
    swprintf(num, 8, L"%05d", i);
    WriteBytes(src_ + L"\\d\\" + num + stem, "");
  }
  // A hang must fail this test, not the whole run at its time limit.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !done; ++i) Sleep(100);
    if (!done) {
      std::fprintf(stderr, "packing a large directory did not end within 120 s\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  });
  const DWORD rc = Pack(L"d");
  done = true;
  watchdog.join();
  ASSERT_EQ(rc, 0u);
  zoras::ZipReader r;
  const std::string bytes = ReadBytes(archive_);
  zoras::MemorySource src(bytes.data(), bytes.size());
  ASSERT_EQ(r.open(src), zoras::ZipError::none);
  EXPECT_EQ(r.entries().size(), 1u + 1u + kFiles);  // a.txt, d, the files
  EXPECT_EQ(r.entries()[0].name, "a.txt");
}

TEST_F(ZorasTest, AnEntryAddedAgainReplacesTheEarlierOne) {
  ASSERT_TRUE(CreateDirectoryW((src_ + L"\\d").c_str(), nullptr));
  WriteBytes(src_ + L"\\a.txt", "old");
  WriteBytes(src_ + L"\\d\\x", "old x");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  ASSERT_EQ(Pack(L"d"), 0u);
  WriteBytes(src_ + L"\\a.txt", "the new, longer a");
  WriteBytes(src_ + L"\\d\\x", "new x");
  ASSERT_EQ(Pack(L"a.txt"), 0u);
  ASSERT_EQ(Pack(L"d"), 0u);
  const std::string zip = ReadBytes(archive_);
  zoras::MemorySource src(zip.data(), zip.size());
  zoras::ZipReader r;
  ASSERT_EQ(r.open(src), zoras::ZipError::none);
  std::vector<std::string> names;
  for (const auto& e : r.entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "d/", "d/x"}));
  g_events.clear();
  ASSERT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_TRUE(Only(ARCQ_EXISTS).empty());
  const std::map<std::wstring, std::string> want = {
      {L"a.txt", "the new, longer a"}, {L"d", "<dir>"}, {L"d\\x", "new x"}};
  EXPECT_EQ(Snapshot(dst_), want);
}

TEST_F(ZorasTest, OverlappingEntriesAreRefused) {
  // The same local header named twice by the central directory.
  std::string once = ArchiveOf({{"a", "x"}});
  const size_t cd = Get32(once, once.size() - 22 + 16), cd_size = once.size() - 22 - cd;
  std::string twice = once.substr(0, cd) + once.substr(cd, cd_size) + once.substr(cd, cd_size) + once.substr(cd + cd_size);
  twice[twice.size() - 22 + 8] = twice[twice.size() - 22 + 10] = 2;
  Set32(twice, twice.size() - 22 + 12, static_cast<uint32_t>(2 * cd_size));
  // Entry "b" lies inside the data of entry "a" (its local header and data are a's data).
  const std::string inner = ArchiveOf({{"b", "x"}}).substr(0, 30 + 1 + 1);
  std::string nested = ArchiveOf({{"a", inner}, {"b", "x"}});
  Set32(nested, CentralRecords(nested).at(1) + 42, 30 + 1);
  for (const auto& [what, zip] : {std::pair<const char*, std::string>{"same header twice", twice},
                                  {"one inside the other", nested}}) {
    SCOPED_TRACE(what);
    {
      zoras::MemorySource src(zip.data(), zip.size());
      zoras::ZipReader r;
      ASSERT_EQ(r.open(src, false), zoras::ZipError::none);  // well-formed but for the overlap
      ASSERT_EQ(r.entries().size(), 2u);
    }
    WriteBytes(archive_, zip);
    const std::wstring dst = dst_ + L"\\in";
    ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
    g_events.clear();
    EXPECT_EQ(Unpack(dst, archive_), ARCERR_BAD_FORMAT);
    EXPECT_TRUE(Snapshot(dst).empty());
    EXPECT_TRUE(Only(ARCN_FILE_BEGIN).empty());
    RemoveTree(dst);
  }
}

TEST_F(ZorasTest, PathLimitCountsBytesOfTheSystemCodePage) {
  // A destination of 247 bytes in code page 932 but about 140 characters: the paths
  // written and reported (temporary name "~zrXXXX.tmp" beside the target) reach up to 259
  // bytes, and one byte more must be refused although the path has far fewer than 260
  // characters; otherwise the caller's 276-byte field would hold a path cut short.
  const size_t base = Acp(dst_).size() + 1;
  ASSERT_LT(base, 247u);
  // Two levels: the host's file system takes at most 255 bytes of UTF-8 per name.
  const size_t r = 247 - base - 1, n = r / 2;
  const std::wstring outer = dst_ + L"\\" + (r % 2 ? L"x" : L"") + std::wstring(n / 2, L'\u65e5');
  const std::wstring dst = outer + L"\\" + std::wstring(n - n / 2, L'\u65e5');
  ASSERT_EQ(Acp(dst).size(), 247u);
  ASSERT_TRUE(CreateDirectoryW(outer.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
  const std::string go = "\xE8\xAA\x9E";  // U+8A9E, two bytes in code page 932

  // Fits: the temporary file's path that replaces a.txt is 259 bytes and is reported
  // whole.
  WriteBytes(dst + L"\\a.txt", "old");
  WriteBytes(archive_, ArchiveOf({{"a.txt", "fits"}}));
  g_hook = [](const Event& e) {
    if (e.code == ARCQ_EXISTS) {
      EXPECT_EQ(L().Reply(ARCQ_EXISTS, ARCR_OVERWRITE, 0), 0);
    }
  };
  ASSERT_EQ(Unpack(dst, archive_), 0u);
  g_hook = nullptr;
  EXPECT_EQ(ReadBytes(dst + L"\\a.txt"), "fits");
  ASSERT_EQ(Only(ARCN_FILE_BEGIN).size(), 1u);
  const std::string reported = Only(ARCN_FILE_BEGIN)[0].entry;
  EXPECT_EQ(reported.size(), 259u);
  EXPECT_EQ(reported.rfind(Acp(dst) + "\\~zr", 0), 0u) << reported;

  const struct {
    const char* what;
    std::wstring folder;
    std::string name;
  } too_long[] = {
      {"file name of 264 bytes", dst, go + go + go + go + go + go + ".txt"},
      {"temporary name of 260 bytes", dst + L"y", "a"},
  };
  for (const auto& c : too_long) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.folder.size() + 1 + 16, static_cast<size_t>(MAX_PATH));  // characters: far below
    CreateDirectoryW(c.folder.c_str(), nullptr);
    const auto before = Snapshot(c.folder);
    WriteBytes(archive_, ArchiveOf({{c.name, "long"}}));
    g_events.clear();
    EXPECT_EQ(Unpack(c.folder, archive_), ARCERR_PATH_TOO_LONG);
    EXPECT_TRUE(Only(ARCN_FILE_BEGIN).empty());
    EXPECT_EQ(Snapshot(c.folder), before);
  }
}

// ---- Links in the destination ----------------------------------------------------------

// A folder below the destination that is a link to another place (a junction on
// Windows; here a symbolic link of the host, which Wine shows as a reparse point) is
// never written through, whoever made it: the archive is refused when it reaches the
// link, the link's folder stays empty, and what was extracted before stays. The
// destination itself may be a link: the user chose it.
TEST_F(ZorasTest, NothingIsWrittenThroughALinkBelowTheDestination) {
  using Tree = std::map<std::wstring, std::string>;
  const struct {
    const char* what;
    std::wstring link;  // below the destination
    std::vector<std::pair<std::string, std::string>> entries;
    Tree after;  // the destination afterwards; the link shows as an empty folder
  } cases[] = {
      {"a folder of the first level", L"small", {{"first.txt", "1"}, {"small/a.txt", "evil"}},
       {{L"first.txt", "1"}, {L"small", "<dir>"}}},
      {"a deeper folder", L"a\\b", {{"a/x.txt", "x"}, {"a/b/c/y.txt", "evil"}},
       {{L"a", "<dir>"}, {L"a\\x.txt", "x"}, {L"a\\b", "<dir>"}}},
      {"a folder entry", L"small", {{"small/", ""}, {"small/a.txt", "evil"}}, {{L"small", "<dir>"}}},
      {"a file entry of the link's name", L"small", {{"small", "evil"}}, {{L"small", "<dir>"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring dst = dst_ + L"\\in", outside = root_ + L"\\outside" + std::to_wstring(n++);
    ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
    if (c.link.find(L'\\') != std::wstring::npos) {
      ASSERT_TRUE(CreateDirectoryW((dst + L"\\" + c.link.substr(0, c.link.find(L'\\'))).c_str(), nullptr));
    }
    {
      vxtest::FolderLink link(Acp(dst + L"\\" + c.link), Acp(outside));
      ASSERT_EQ(link.error(), "");
      WriteBytes(archive_, ArchiveOf(c.entries));
      EXPECT_EQ(Unpack(dst, archive_), ARCERR_LINK_IN_DESTINATION);
      EXPECT_TRUE(Snapshot(outside).empty());
      EXPECT_EQ(Snapshot(dst), c.after);
    }
    RemoveTree(dst);
  }

  const std::wstring chosen = root_ + L"\\chosen", outside = root_ + L"\\outside";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  vxtest::FolderLink link(Acp(chosen), Acp(outside));
  ASSERT_EQ(link.error(), "");
  WriteBytes(archive_, ArchiveOf({{"first.txt", "1"}, {"small/a.txt", "a"}}));
  EXPECT_EQ(Unpack(chosen, archive_), 0u);
  EXPECT_EQ(Snapshot(outside), (Tree{{L"first.txt", "1"}, {L"small", "<dir>"}, {L"small\\a.txt", "a"}}));
}

// A folder being written into cannot be swapped for a link meanwhile: it is held open
// without delete sharing from its check until the extraction leaves it.
TEST_F(ZorasTest, AFolderBeingWrittenIntoCannotBeSwappedForALink) {
  const std::wstring outside = root_ + L"\\outside";
  ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
  WriteBytes(archive_, ArchiveOf({{"a/1.txt", "one"}, {"a/2.txt", "two"}}));
  bool tried = false, moved = false;
  std::unique_ptr<vxtest::FolderLink> link;
  g_hook = [&](const Event& e) {
    if (e.code != ARCN_FILE_END || tried) return;
    tried = true;
    moved = MoveFileW((dst_ + L"\\a").c_str(), (dst_ + L"\\moved").c_str()) != 0;
    if (moved) link = std::make_unique<vxtest::FolderLink>(Acp(dst_ + L"\\a"), Acp(outside));
  };
  EXPECT_EQ(Unpack(dst_, archive_), 0u);
  EXPECT_TRUE(tried);
  EXPECT_FALSE(moved) << "the folder was renamed while files were written into it";
  link.reset();
  EXPECT_TRUE(Snapshot(outside).empty());
  EXPECT_EQ(Snapshot(dst_), (std::map<std::wstring, std::string>{
                                {L"a", "<dir>"}, {L"a\\1.txt", "one"}, {L"a\\2.txt", "two"}}));
}

TEST_F(ZorasTest, CallbacksRunOnTheThreadThatCalledTheCommand) {
  ASSERT_TRUE(CreateDirectoryW((src_ + L"\\d").c_str(), nullptr));
  // Small files are opened and read on worker threads, blocks compressed there.
  for (int i = 0; i < 40; ++i) WriteBytes(src_ + L"\\d\\" + std::to_wstring(i) + L".txt", TextData(9000, i));
  WriteBytes(src_ + L"\\d\\big.txt", TextData(2500000, 23));
  DWORD caller = 0;
  DWORD packed = 0xDEAD, unpacked = 0xDEAD;
  std::thread t([&] {
    caller = GetCurrentThreadId();
    packed = Pack(L"d");
    unpacked = Unpack(dst_, archive_);
  });
  t.join();
  EXPECT_EQ(packed, 0u);
  EXPECT_EQ(unpacked, 0u);
  ASSERT_EQ(Only(ARCN_FILE_BEGIN).size(), 82u);
  for (const auto& e : g_events) EXPECT_EQ(e.thread, caller) << std::hex << e.code;
}

// ---- Size limit -------------------------------------------------------------------------

// The writer takes up to 65535 entries; an end record counting 0xFFFF of them without
// Zip64 records is such an archive, not an escape.
TEST(ZipReaderLimit, ReadsBackTheMostEntriesTheWriterTakes) {
  VecSink sink;
  zoras::ZipWriter w;
  w.start(sink);
  for (int i = 0; i < 0xFFFF; ++i) {
    zoras::NewEntry e;
    e.name = std::to_string(i);
    ASSERT_EQ(w.begin_entry(e, zoras::kMethodStored), zoras::ZipError::none);
    ASSERT_EQ(w.end_entry(0, 0, 0, zoras::kMethodStored), zoras::ZipError::none);
  }
  zoras::NewEntry one_more;
  one_more.name = "65535";
  EXPECT_EQ(w.begin_entry(one_more, zoras::kMethodStored), zoras::ZipError::too_many);
  ASSERT_EQ(w.finish(), zoras::ZipError::none);
  zoras::MemorySource src(sink.v.data(), sink.v.size());
  zoras::ZipReader r;
  ASSERT_EQ(r.open(src), zoras::ZipError::none);
  EXPECT_EQ(r.entries().size(), 0xFFFFu);
  EXPECT_EQ(r.entries().back().name, "65534");
}

TEST(ZipWriterLimit, StopsBelowTwoGigabytes) {
  struct CountingSink : zoras::ByteSink {
    uint64_t pos = 0;
    bool write(const void*, size_t n) override {
      pos += n;
      return true;
    }
    bool write_at(uint64_t, const void*, size_t) override { return true; }
    uint64_t position() const override { return pos; }
  } sink;
  zoras::ZipWriter w;
  w.start(sink);
  std::vector<char> chunk(1 << 24);
  zoras::ZipError err = zoras::ZipError::none;
  for (int file = 0; file < 4 && err == zoras::ZipError::none; ++file) {
    zoras::NewEntry e;
    e.name = "part" + std::to_string(file);
    ASSERT_EQ(w.begin_entry(e, zoras::kMethodStored), zoras::ZipError::none);
    uint32_t n = 0;
    while (n < 0x30000000u && (err = w.write_data(chunk.data(), chunk.size())) == zoras::ZipError::none)
      n += static_cast<uint32_t>(chunk.size());
    if (err == zoras::ZipError::none) {
      ASSERT_EQ(w.end_entry(0, n, n, zoras::kMethodStored), zoras::ZipError::none);
    }
  }
  EXPECT_EQ(err, zoras::ZipError::too_large);
  EXPECT_LT(sink.pos + w.pending_directory_size(), zoras::kMaxArchiveSize);
}

}  // namespace
