/*
 * Checks a process owner that knows only the running program: it reports its own identity, finds
 * no process by id and stops none. The last test covers how a file name is cut from a path and
 * turned into UTF-8.
 */
#include "platform/owner.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/run.hpp"

namespace qm::platform {
namespace {

#ifdef _WIN32
// Must equal the file name of the test executable, or the identity check fails.
constexpr const char* kThisProgram = "platform_owner.exe";
#else
constexpr const char* kThisProgram = "platform_owner";
#endif

TEST(SystemProcessOwner, NamesTheRunningProgram) {
  test::Runtime rt(1);
  SystemProcessOwner owner;
  EXPECT_EQ(rt.run(owner.current_identity()), (ProcessIdentity{current_process_id(), kThisProgram, 0}));
}

TEST(SystemProcessOwner, NeverInspectsOrStopsAProcess) {
  test::Runtime rt(1);
  SystemProcessOwner owner;
  // Our own process certainly runs, so nullopt for it cannot mean that there was nothing to find.
  for (std::uint32_t pid : {current_process_id(), 0u, 4294967295u}) {
    EXPECT_EQ(rt.run(owner.lookup(pid)), std::nullopt) << pid;
  }
  rt.run(owner.terminate(current_process_id()));
  // Still here to check.
  EXPECT_EQ(rt.run(owner.current_identity()).pid, current_process_id());
}

TEST(ExecutableFileName, KeepsTheExtensionAndReplacesWhatDoesNotConvert) {
  EXPECT_EQ(executable_file_name(std::filesystem::path("dir") / "client.exe"), "client.exe");
  EXPECT_EQ(executable_file_name(std::filesystem::path("dir") / ""), "");
#ifndef _WIN32
  // 0xFF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(executable_file_name("/opt/q\xff.bin"), "q\xEF\xBF\xBD.bin");
#else
  EXPECT_EQ(executable_file_name(std::filesystem::path(std::wstring{L'q', wchar_t(0xD800), L'.', L'e'})),
            "q\xEF\xBF\xBD.e");
#endif
}

}  // namespace
}  // namespace qm::platform
