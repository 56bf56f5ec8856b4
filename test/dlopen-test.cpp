// SPDX-License-Identifier: MIT
// Loading and unloading the library runs nothing and leaves nothing behind:
// no mapping, no thread, no open file.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <dirent.h>

#include <fstream>
#include <string>

namespace {

std::string library_path;

// The count includes the dot entries and, for the fd directory, the descriptor that opendir itself
// holds. These extras are the same in each call, so only differences between counts mean anything.
// A directory that does not open counts as 0.
int count_entries(const char* dir)
{
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

bool library_mapped()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libzor_psr") != std::string::npos)
            return true;
    return false;
}

TEST(Loading, LoadAndUnloadWithoutCallingLeavesNothing)
{
    // A copy mapped beforehand would stay mapped after dlclose and spoil the checks in the loop.
    ASSERT_FALSE(library_mapped());
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");
    // Repeating adds up small leaks: one descriptor left per pass would end as 200 extra.
    for (int i = 0; i < 200; ++i) {
        void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        ASSERT_NE(dlsym(handle, "ZOR_EnterSpinLock"), nullptr);
        ASSERT_TRUE(library_mapped());
        ASSERT_EQ(dlclose(handle), 0) << dlerror();
        ASSERT_FALSE(library_mapped()) << "still mapped after dlclose, pass " << i;
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

} // namespace

int main(int argc, char** argv)
{
    // GoogleTest removes its own flags from argv first, so the count that follows sees only the
    // program name and the path.
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-TO-LIBRARY\n", argv[0]);
        return 2;
    }
    library_path = argv[1];
    return RUN_ALL_TESTS();
}
