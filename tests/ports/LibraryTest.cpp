#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include "quorvantelmise.h"

TEST(Library, VersionIsFixedText) { EXPECT_STREQ(CP_Library_Version(), "1.0.7.20210909"); }

#ifdef QV_SHARED_LIBRARY
// Its threads and its exit handler run its code until the process ends: dlclose must never
// unmap it. Marked so in its own dynamic section, not left to whatever else pins it.
TEST(Library, TheSharedLibraryStaysLoadedAfterDlclose) {
    void* library = dlopen(QV_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0) << dlerror();
    ElfW(Xword) flags = 0;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_FLAGS_1) flags = entry->d_un.d_val;
    }
    EXPECT_TRUE(flags & DF_1_NODELETE) << "the library is not linked with -z nodelete";
    EXPECT_EQ(dlclose(library), 0);
    void* still = dlopen(QV_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << "unmapped by dlclose";
    if (still) dlclose(still);
}
#endif
