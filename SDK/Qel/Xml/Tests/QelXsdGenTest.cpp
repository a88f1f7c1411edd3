// The generator refuses broken schema files with a message naming the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

// Writes the schema to Broken.xsdgen, runs the generator on it and returns what it printed. If the
// folder or file cannot be made it returns early without setting the status, so the caller sets it
// to 0 beforehand and its check for a nonzero status then fails.
std::string RunGenerator(const std::string& schema, int* status)
{
    const std::string dir = std::string(QEL_TEST_BINARY_DIR) + "/xsdgen_refusals";
    const std::string path = dir + "/Broken.xsdgen";
    std::string command = "mkdir -p " + dir;
    if (system(command.c_str()) != 0)
        return "mkdir failed";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return "cannot write";
    fputs(schema.c_str(), f);
    fclose(f);
    // popen captures standard output only, so standard error is joined to it to catch messages
    // from either.
    command = "python3 " + std::string(QEL_TEST_SOURCE_DIR) +
              "/../../../../Tools/XsdGen/xsdgen.py " + path + " --out-dir " + dir + "/out 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    size_t n;
    // Reads until the generator closes its output, before pclose waits for it; a child blocked on
    // a full pipe would never exit.
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        output.append(buffer, n);
    *status = pclose(p);
    return output;
}

TEST(QelXsdGen, RefusesBrokenSchemas)
{
    struct Case
    {
        const char* schema;
        const char* message;
    };
    // Messages are looked for as parts of the output. Lines count from 1, so in the second row the
    // unknown type on the third line is reported as "Broken.xsdgen:3".
    const Case cases[] = {
        {"complex A\n    element a string\n", "missing 'vocabulary'"},
        {"vocabulary V\ncomplex A\n    element a Missing\n",
         "Broken.xsdgen:3: unknown type Missing"},
        {"vocabulary V\ncomplex A\n    element a string 2..1\n",
         "Broken.xsdgen:3: bad occurrence bounds"},
        {"vocabulary V\ncomplex A\n    element a A 0..1\n", "embeds itself"},
        {"vocabulary V\ncomplex A extends=B\ncomplex B extends=A\n", "extension cycle"},
        {"vocabulary V\ncomplex A\n    element a string id=7\n    element b string id=7\n",
         "node id 7 used twice"},
        {"vocabulary V\nenum E\n", "enumeration without values"},
        {"vocabulary V\nwidget A\n", "Broken.xsdgen:2: unknown keyword 'widget'"},
        {"vocabulary V\ncomplex A\n    attribute x A required\n", "attribute of complex type"},
        {"vocabulary V\ngroup G\n    element a string\ncomplex A\n    group s G 0..n\n",
         "Broken.xsdgen:5: a group member occurs at most once"},
        {"vocabulary V\ngroup G\n    element a string\ncomplex A\n    element s G\n",
         "use 'group' for group members"},
        {"vocabulary V\ncomplex A\n    group s A\n", "A is not a group"},
        {"vocabulary V\ngroup G\n    any unparsed\n",
         "Broken.xsdgen:3: a group holds elements only"},
        {"vocabulary V\ngroup G\n    attribute x string required\n",
         "Broken.xsdgen:3: 'attribute' not allowed here"},
        {"vocabulary V\ngroup G\n", "group without elements"},
        {"vocabulary V\ngroup G\n    element a string\nchoice C\n    element g G\n",
         "not by a choice"},
        {"vocabulary V\ngroup G\n    element a string\nroot r G\n", "root type must be complex"},
    };
    for (const Case& c : cases)
    {
        int status = 0;
        const std::string output = RunGenerator(c.schema, &status);
        // A nonzero status alone could also come from a crash or a missing interpreter, so the
        // expected message has to be there as well.
        EXPECT_NE(status, 0) << c.schema;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.schema << "\n" << output;
    }
}

} // namespace
