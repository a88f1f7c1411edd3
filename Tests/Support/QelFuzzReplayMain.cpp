// The normal test build's form of a fuzz target: its entry point run once on
// every file of the folders given (the module's corpus, kept crash cases
// among them), so that the sanitizer build replays every corpus without a
// second build of the tree. The clang libFuzzer build of the same entry
// points explores; this one only repeats what was found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{

// Every regular file under `root` (or `root` itself), in a stable order so
// that a failure names the same input on every run.
bool CollectInputs(const std::filesystem::path& root, std::vector<std::filesystem::path>* files)
{
    std::error_code error;
    if (std::filesystem::is_regular_file(root, error))
    {
        files->push_back(root);
        return true;
    }
    if (!std::filesystem::is_directory(root, error))
    {
        std::fprintf(stderr, "fuzz replay: %s is neither a file nor a folder\n", root.c_str());
        return false;
    }
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error))
    {
        if (it->is_regular_file(error))
        {
            files->push_back(it->path());
        }
    }
    if (error)
    {
        std::fprintf(stderr, "fuzz replay: cannot read %s: %s\n", root.c_str(),
                     error.message().c_str());
        return false;
    }
    return true;
}

// Every folder named Corpus under `module`, as scripts/fuzz.sh seeds the
// libFuzzer program.
bool CollectCorpusFolders(const std::filesystem::path& module,
                          std::vector<std::filesystem::path>* folders)
{
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(module, error), end; !error && it != end;
         it.increment(error))
    {
        if (it->is_directory(error) && it->path().filename() == "Corpus")
        {
            folders->push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    if (error)
    {
        std::fprintf(stderr, "fuzz replay: cannot read %s: %s\n", module.c_str(),
                     error.message().c_str());
        return false;
    }
    return true;
}

} // namespace

// fuzz-program [--corpus-under MODULE_FOLDER] [FILE_OR_FOLDER...]
int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> roots;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) == "--corpus-under" && i + 1 < argc)
        {
            if (!CollectCorpusFolders(argv[++i], &roots))
            {
                return 2;
            }
        }
        else
        {
            roots.emplace_back(argv[i]);
        }
    }
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::path& root : roots)
    {
        if (!CollectInputs(root, &files))
        {
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    LLVMFuzzerInitialize(&argc, &argv);
    // libFuzzer starts every run with the empty input; so does the replay.
    {
        std::unique_ptr<uint8_t[]> empty(new uint8_t[0]);
        LLVMFuzzerTestOneInput(empty.get(), 0);
    }
    for (const std::filesystem::path& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail())
        {
            std::fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
            return 2;
        }
        // A heap copy of exactly the input's size, never a null pointer, as
        // libFuzzer gives it, so that a read past the end is caught.
        std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), input.get());
        std::fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(input.get(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
