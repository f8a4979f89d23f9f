/*
 * Exercises the download path against local test servers, after table checks of the helpers for
 * progress, file names and MD5 text. A typical test gives a server a reply handler, downloads into
 * a fresh temporary folder, then inspects the result, the folder's contents and sometimes the
 * requests the server saw. A file may appear under its final name only when the body arrived whole
 * and its digest matched, so the failure tests look at the folder as well as the result. Handlers
 * capture local variables by reference, so those locals are declared ahead of the servers that use
 * them.
 */
#include "core/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/package_files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace pixorant;
using namespace std::chrono_literals;
using pixorant::testsupport::md5_hex;
using pixorant::testsupport::names_in;
using pixorant::testsupport::read_all;
using pixorant::testsupport::Reply;
using pixorant::testsupport::Seen;
using pixorant::testsupport::TempDir;
using pixorant::testsupport::TestServer;
namespace fs = std::filesystem;

namespace {

// 300 KiB of varied bytes: several blocks, so progress is reported more than once.
std::string package_bytes() {
  // The factor 131 alone would repeat every 256 bytes. Adding i / 977 shifts the pattern by one
  // every 977 bytes: byte 256 is 0 like byte 0, but byte 1024 is 1. A block lost or written twice
  // therefore tends to change the content.
  std::string s(300 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Trusts the given server's certificate and keeps the time limits short, so a stalled transfer
// costs a test about 300 ms. The options belong to that one server; a test that contacts another
// must set ca_file again.
DownloadOptions quick(const TestServer& server) {
  DownloadOptions o;
  o.ca_file = server.ca_file();
  o.connect = 2000ms;
  o.stall = 300ms;
  return o;
}

}  // namespace

TEST(ProgressPercent, DividesFirstAndCutsTowardZero) {
  struct Case {
    std::int64_t current, total;
    int want;
  };
  // The division happens in floating point before the scaling, so 29 / 100 * 100 gives 28.999...
  // and is cut to 28. Rewriting it as current * 100 / total would return 29 and fail here. A total
  // of zero or less counts as 100 percent, which also covers the -1, -1 pair reported for an
  // unknown length.
  const Case cases[] = {{29, 100, 28},  {57, 100, 56}, {58, 100, 57}, {8192, 100000, 8}, {1, 3, 33},
                        {-1, -1, 100},  {0, 0, 100},   {5, 0, 100},   {0, 100, 0},       {100, 100, 100},
                        {512, 2048, 25}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.current, c.total), c.want) << c.current << "/" << c.total;
}

TEST(PackageName, LastComponentAtSlashOrBackslash) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // Empty and "." components at the end are skipped, so "a/./" yields "a", but ".." is refused
  // rather than skipped. A query or fragment stays in the name. The address with an embedded NUL
  // needs its explicit length of 26, since the string would otherwise stop at the NUL.
  const Case cases[] = {
      {"https://h.example/dl/pkg.zip", "pkg.zip"},
      {"https://h.example/dl/pkg.zip/", "pkg.zip"},
      {"https://h.example/dl/a/./", "a"},
      {"https://h.example/dl/pkg.zip?x=1", "pkg.zip?x=1"},
      {"https://h.example/dl\\sub\\pkg.zip", "pkg.zip"},
      {"https://h.example/dl/%E4%B8%AD.zip#f", "%E4%B8%AD.zip#f"},
      {"https://h.example/dl/..", std::nullopt},
      {"https://h.example/dl/../", std::nullopt},
      {std::string("https://h.example/p\0kg.zip", 26), std::nullopt},
      {"", std::nullopt},
      {"///./", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(package_name(c.url), c.want) << c.url;
}

TEST(Md5Text, HexOfEitherCaseAndLength32) {
  EXPECT_TRUE(is_md5_text("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(is_md5_text("0123456789abcdefABCDEF012345678"));
  // 32 characters long, so the final "g" is what gets it rejected, not the length.
  EXPECT_FALSE(is_md5_text("0123456789abcdefABCDEF012345678g"));
  EXPECT_FALSE(is_md5_text(""));
  EXPECT_TRUE(same_md5("ABCDEF0123456789abcdef0123456789", "abcdef0123456789ABCDEF0123456789"));
  EXPECT_FALSE(same_md5("abcdef0123456789abcdef0123456789", "abcdef0123456789abcdef012345678a"));
}

TEST(DownloadVerifiedFile, StoresMatchingBodyAndReportsProgress) {
  const std::string bytes = package_bytes();
  TestServer server([&](const Seen&) { return Reply{200, "OK", bytes}; }, true);
  TempDir dir("download");
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  const auto r = download_verified_file(server.url("/dl/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), quick(server),
                                        [&](std::int64_t c, std::int64_t t) {
                                          calls.emplace_back(c, t);
                                          return true;
                                        });
  ASSERT_TRUE(r.stored) << r.error;
  // Compared inside EXPECT_TRUE so that a failure does not print 300 KiB of binary data.
  EXPECT_TRUE(read_all(dir.file("pkg.zip")) == bytes);
  // An exact listing also proves that no temporary file is left beside the package.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pkg.zip"});
  ASSERT_GE(calls.size(), 2u);
  // The first report comes before any byte is counted, as 0 of 307200, and the last one states the
  // full size.
  EXPECT_EQ(calls.front(), std::make_pair(std::int64_t{0}, static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(calls.back(), std::make_pair(static_cast<std::int64_t>(bytes.size()), static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(server.requests(), 1u);
}

TEST(DownloadVerifiedFile, UpperCaseDigestOfTheRightBytesMatches) {
  const std::string bytes = "package";
  TestServer server([&](const Seen&) { return Reply{200, "OK", bytes}; }, true);
  TempDir dir("download");
  std::string upper = md5_hex(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto r = download_verified_file(server.url("/p.zip"), dir.file("p.zip"), upper, quick(server));
  EXPECT_TRUE(r.stored) << r.error;
  // The result carries the digest in md5_hex's own spelling, not the upper-case text that was
  // passed in.
  EXPECT_EQ(r.digest, md5_hex(bytes));
}

TEST(DownloadVerifiedFile, UnknownLengthReportsMinusOne) {
  TestServer server(
      [&](const Seen&) {
        Reply r{200, "OK", "abc"};
        r.content_length = -1;
        return r;
      },
      true);
  TempDir dir("download");
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  const auto r = download_verified_file(server.url("/p.zip"), dir.file("p.zip"), md5_hex("abc"), quick(server),
                                        [&](std::int64_t c, std::int64_t t) {
                                          calls.emplace_back(c, t);
                                          return true;
                                        });
  EXPECT_TRUE(r.stored) << r.error;
  ASSERT_FALSE(calls.empty());
  // Without a length, both values are -1 even while bytes arrive, so a callback can't use the
  // first one as a byte count.
  for (const auto& c : calls) EXPECT_EQ(c, std::make_pair(std::int64_t{-1}, std::int64_t{-1}));
}

// Every way an attempt can fail leaves the folder as it was: no file, no temporary file,
// and a package stored earlier untouched.
TEST(DownloadVerifiedFile, FailuresLeaveNoFileBehind) {
  const std::string bytes = package_bytes();
  struct Case {
    const char* name;
    std::function<Reply(const Seen&)> reply;
    bool mismatch;        // the body came whole but differs
    const char* error;    // part of the error text, for a failed transfer
  };
  // The last two cases announce 307200 bytes and send 1000. The one with stall_after_body set has
  // to end through the 300 ms stall limit and say "no data".
  const Case cases[] = {
      {"wrong bytes", [&](const Seen&) { return Reply{200, "OK", bytes + "x"}; }, true, ""},
      {"404", [](const Seen&) { return Reply{404, "Not Found", "missing"}; }, false, "404"},
      {"short body",
       [&](const Seen&) {
         Reply r{200, "OK", bytes.substr(0, 1000)};
         r.content_length = static_cast<long long>(bytes.size());
         return r;
       },
       false, ""},
      {"stall",
       [&](const Seen&) {
         Reply r{200, "OK", bytes.substr(0, 1000)};
         r.content_length = static_cast<long long>(bytes.size());
         r.stall_after_body = true;
         return r;
       },
       false, "no data"},
  };
  for (const auto& c : cases) {
    TestServer server(c.reply, true);
    TempDir dir("download");
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the download starts.
    std::ofstream(dir.file("old.zip")) << "kept";
    const auto start = std::chrono::steady_clock::now();
    const auto r = download_verified_file(server.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), quick(server));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_FALSE(r.stored) << c.name;
    EXPECT_EQ(r.digest_mismatch, c.mismatch) << c.name;
    // A digest mismatch is signalled by its own flag, so error text is required only of failed
    // transfers.
    if (!c.mismatch) EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    if (!c.mismatch) EXPECT_FALSE(r.error.empty()) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.zip"}) << c.name;
  }
}

TEST(DownloadVerifiedFile, StoredFileIsReplacedOnlyByAVerifiedOne) {
  const std::string bytes = "new package";
  TestServer server([&](const Seen&) { return Reply{200, "OK", "tampered"}; }, true);
  TempDir dir("download");
  std::ofstream(dir.file("pkg.zip")) << "old";
  const auto r = download_verified_file(server.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), quick(server));
  EXPECT_TRUE(r.digest_mismatch);
  EXPECT_EQ(read_all(dir.file("pkg.zip")), "old");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(DownloadVerifiedFile, RefusesPlainHttpUntrustedPeersAndOversizedBodies) {
  const std::string bytes = package_bytes();
  TestServer target([&](const Seen&) { return Reply{200, "OK", bytes}; }, false);
  TestServer redirect(
      [&](const Seen&) {
        Reply r{302, "Found", ""};
        r.headers.push_back("Location: " + target.url("/pkg.zip"));
        return r;
      },
      true);
  TestServer big(
      [&](const Seen&) {
        Reply r{200, "OK", bytes};
        return r;
      },
      true);
  TestServer untrusted([&](const Seen&) { return Reply{200, "OK", bytes}; }, true);
  TempDir dir("download");

  // A redirect to plain http is not followed.
  auto r = download_verified_file(redirect.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), quick(redirect));
  EXPECT_FALSE(r.stored);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(target.requests(), 0u);

  // A plain http address is refused before any request.
  r = download_verified_file(target.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), quick(redirect));
  EXPECT_FALSE(r.stored);
  EXPECT_EQ(target.requests(), 0u);

  // A length above the cap is refused before any byte is taken.
  DownloadOptions small = quick(big);
  small.max_bytes = 1000;
  int reports = 0;
  r = download_verified_file(big.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), small,
                             [&](std::int64_t, std::int64_t) {
                               ++reports;
                               return true;
                             });
  EXPECT_FALSE(r.stored);
  EXPECT_NE(r.error.find("larger"), std::string::npos) << r.error;
  // The announced 307200 bytes already exceed the cap of 1000, so the transfer ends before the
  // first progress report.
  EXPECT_EQ(reports, 0);

  // A body that grows past the cap without announcing its length fails too.
  TestServer unannounced(
      [&](const Seen&) {
        Reply r{200, "OK", bytes};
        r.content_length = -1;
        return r;
      },
      true);
  // The options were built for the previous server. Without this switch the certificate check
  // could fail first and the size cap would go untested.
  small.ca_file = unannounced.ca_file();
  r = download_verified_file(unannounced.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), small);
  EXPECT_FALSE(r.stored);
  EXPECT_NE(r.error.find("larger"), std::string::npos) << r.error;

  // Without the CA setting the test's certificate is not trusted: nothing is sent.
  DownloadOptions system_store = quick(untrusted);
  system_store.ca_file.clear();
  r = download_verified_file(untrusted.url("/pkg.zip"), dir.file("pkg.zip"), md5_hex(bytes), system_store);
  EXPECT_FALSE(r.stored);
  EXPECT_FALSE(r.error.empty());
  // The certificate is checked during the TLS handshake, ahead of any HTTP request, so the
  // server's count stays at zero.
  EXPECT_EQ(untrusted.requests(), 0u);

  // Covers the five attempts above together, since they share this folder and file name.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DownloadVerifiedFile, FollowsHttpsRedirectsUpToFive) {
  const std::string bytes = "pkg";
  std::atomic<int> hops{0};
  // The handler needs its own server's address, but is created before that server exists. The
  // pointer must be set before the first request arrives.
  TestServer* self = nullptr;
  TestServer server(
      [&](const Seen& s) {
        // The number at the end of the path is the count of redirects still to come: /hop/5 passes
        // through 4, 3, 2, 1 and 0, which is five redirects, while /hop/6 needs a sixth and must
        // fail.
        const int n = std::stoi(s.target.substr(s.target.rfind('/') + 1));
        if (n == 0) return Reply{200, "OK", bytes};
        ++hops;
        Reply r{302, "Found", ""};
        r.headers.push_back("Location: " + self->url("/hop/" + std::to_string(n - 1)));
        return r;
      },
      true);
  self = &server;
  TempDir dir("download");
  auto r = download_verified_file(server.url("/hop/5"), dir.file("a.zip"), md5_hex(bytes), quick(server));
  EXPECT_TRUE(r.stored) << r.error;
  r = download_verified_file(server.url("/hop/6"), dir.file("b.zip"), md5_hex(bytes), quick(server));
  EXPECT_FALSE(r.stored);
  EXPECT_FALSE(fs::exists(dir.file("b.zip")));
}

TEST(DownloadVerifiedFile, PathIsPercentEncodedAndQueryKept) {
  TestServer server([](const Seen&) { return Reply{200, "OK", "x"}; }, true);
  TempDir dir("download");
  download_verified_file(server.url("/dl/\xE4\xB8\xAD a%b.zip?k=%41&v=1#frag"), dir.file("p.zip"), md5_hex("x"),
                         quick(server));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Non-ASCII bytes, the space and the bare percent sign in the path are encoded, with lower-case
  // hex digits. The query passes through untouched, so %41 is neither decoded nor encoded again,
  // and the fragment is not sent.
  EXPECT_EQ(seen[0].target, "/dl/%e4%b8%ad%20a%25b.zip?k=%41&v=1");
}

TEST(DownloadVerifiedFile, CancelEndsAStalledTransferSoon) {
  TestServer server(
      [](const Seen&) {
        Reply r{200, "OK", "abc"};
        r.content_length = 100000;
        r.stall_after_body = true;
        return r;
      },
      true);
  TempDir dir("download");
  std::atomic<bool> cancel{false};
  DownloadOptions o = quick(server);
  // Raised far above the 5 s bound below, so that the stall limit can't be what ends the transfer.
  o.stall = 30s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The digest matches the three bytes that do arrive, so a cut-off body wrongly taken as complete
  // would be stored and fail the test.
  const auto r = download_verified_file(server.url("/p.zip"), dir.file("p.zip"), md5_hex("abc"), o, {}, &cancel);
  // Joined before any check, because destroying a std::thread that is still joinable terminates
  // the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r.stored);
  EXPECT_EQ(r.error, "cancelled");
  EXPECT_TRUE(names_in(dir.path()).empty());
}
