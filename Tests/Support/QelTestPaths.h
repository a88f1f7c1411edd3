#pragma once
// Folders and helper programs of the tree a test program was built in.
//
// Every test program gets this header through the compiler (-include), with
// the paths of its own folders relative to the source and build roots. The
// roots themselves are compiled into one small generated source per build
// tree, so that no test object carries an absolute path: a clone of the
// repository in another folder then reuses every test object from the
// compiler cache, and only that one source and the links are redone.
//
// QEL_TEST_SOURCE_DIR   the module's Tests folder in the source tree
// QEL_TEST_BINARY_DIR   the module's folder in the build tree
// Both are `const char*` that stay valid for the life of the process.
#ifdef __cplusplus
extern "C"
{
#endif

    // `tree` is QEL_TEST_TREE_SOURCE or QEL_TEST_TREE_BINARY; `relative` a path
    // from that root ("" for the root itself).
    const char* QelTestTreePath(int tree, const char* relative);

#ifdef __cplusplus
}
#endif

#define QEL_TEST_TREE_SOURCE 0
#define QEL_TEST_TREE_BINARY 1

#ifdef QEL_TEST_SOURCE_REL
#define QEL_TEST_SOURCE_DIR QelTestTreePath(QEL_TEST_TREE_SOURCE, QEL_TEST_SOURCE_REL)
#endif
#ifdef QEL_TEST_BINARY_REL
#define QEL_TEST_BINARY_DIR QelTestTreePath(QEL_TEST_TREE_BINARY, QEL_TEST_BINARY_REL)
#endif
