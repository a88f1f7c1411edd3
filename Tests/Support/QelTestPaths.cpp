#include "QelTestPaths.h"

#include <mutex>
#include <set>
#include <string>

// Written by the build into each build tree (QelTestRoots.cpp).
extern "C" const char kQelTestSourceRoot[];
extern "C" const char kQelTestBinaryRoot[];

const char* QelTestTreePath(int tree, const char* relative)
{
    // Function-local, so that a test's namespace-scope initialiser may call
    // this before any other static of this file is constructed. The strings
    // are kept for the life of the process: callers hold the pointers.
    static std::mutex lock;
    static std::set<std::string> paths;
    std::string path = tree == QEL_TEST_TREE_BINARY ? kQelTestBinaryRoot : kQelTestSourceRoot;
    if (relative != nullptr && relative[0] != '\0')
    {
        path += '/';
        path += relative;
    }
    std::lock_guard<std::mutex> guard(lock);
    return paths.insert(std::move(path)).first->c_str();
}
