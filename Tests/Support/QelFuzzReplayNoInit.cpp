// For the fuzz targets that need no set-up before their first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}
