// The loader's LoadLibrary branch: what it refuses and how it says so, that it
// loads ccdsim.dll by full path and by bare name, and that it unloads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "loader/module_loader.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ccdhost {
namespace {

struct RefusedCase {
  const char* name;
  std::string path;
  std::string expectedError;  // a part of the message
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedModule : public testing::TestWithParam<RefusedCase> {};

// The headers of a DLL for the other x86 architecture, as far as a loader reads
// before it refuses one.
void WriteOtherArchitectureHeaders(const std::string& path) {
  std::string image(0x200, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = 0x40;  // the PE header's offset
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  const uint16_t machine = sizeof(void*) == 8 ? 0x014C : 0x8664;
  image[0x44] = static_cast<char>(machine & 0xFF);
  image[0x45] = static_cast<char>(machine >> 8);
  std::ofstream(path, std::ios::binary) << image;
}

TEST_P(RefusedModule, IsNotLoadedAndTheErrorNamesFileAndCause) {
  const RefusedCase& c = GetParam();
  if (c.path == "not_a_module.dll") std::ofstream(c.path) << "plain text, no PE header\n";
  if (c.path == "other_architecture.dll") WriteOtherArchitectureHeaders(c.path);
  LoadedModule module(c.path);
  EXPECT_FALSE(module.ok());
  EXPECT_EQ(module.newPlugIn(), nullptr);
  EXPECT_EQ(module.deletePlugIn(), nullptr);
  EXPECT_EQ(module.NewCamera(), nullptr);
  EXPECT_NE(module.error().find(c.expectedError), std::string::npos) << module.error();
  EXPECT_NE(module.error().find(c.path), std::string::npos) << module.error();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RefusedModule,
    testing::Values(
        RefusedCase{"Missing", "no_such_module.dll", "cannot open module 'no_such_module.dll': "},
        RefusedCase{"Folder", ".", "not a regular file"},
        RefusedCase{"NotAPeFile", "not_a_module.dll", "is not a loadable module: not a PE file (no MZ header)"},
        RefusedCase{"OtherArchitecture", "other_architecture.dll",
                    sizeof(void*) == 8 ? "a DLL for i686 (32-bit x86), and this program is x86_64 (64-bit x86)"
                                       : "a DLL for x86_64 (64-bit x86), and this program is i686 (32-bit x86)"},
        RefusedCase{"NoEntryPoints", CCDSIM_NO_ENTRY_POINTS_MODULE_PATH,
                    "does not export NewPlugIn and DeletePlugIn"}),
    [](const testing::TestParamInfo<RefusedCase>& testCase) { return testCase.param.name; });

bool ModuleIsLoaded() { return GetModuleHandleA("ccdsim.dll") != nullptr; }

TEST(WindowsModuleLoader, LoadsByFullPathAndUnloadsWhenDestroyed) {
  ASSERT_FALSE(ModuleIsLoaded());
  {
    LoadedModule module(CCDSIM_MODULE_PATH);
    ASSERT_TRUE(module.ok()) << module.error();
    EXPECT_TRUE(module.error().empty());
    EXPECT_EQ(module.path(), CCDSIM_MODULE_PATH);
    EXPECT_TRUE(ModuleIsLoaded());
    PlugInPtr camera = module.NewCamera();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->QueryAlwaysTrue(), 1);
  }
  EXPECT_FALSE(ModuleIsLoaded());
}

// Next to this program lies a decoy ccdsim.dll without entry points, which
// LoadLibrary's own search would find before the current folder's.
TEST(WindowsModuleLoader, RelativePathsMeanTheCurrentFolder) {
  const std::string path = CCDSIM_MODULE_PATH;
  const std::string folder = path.substr(0, path.find_last_of("/\\"));
  char previous[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str())) << folder;
  for (const char* relative : {"ccdsim.dll", ".\\ccdsim.dll", "./ccdsim.dll"}) {
    SCOPED_TRACE(relative);
    LoadedModule module(relative);
    EXPECT_TRUE(module.ok()) << module.error();
  }
  SetCurrentDirectoryA(previous);
}

}  // namespace
}  // namespace ccdhost
