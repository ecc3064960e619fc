// Every result code that the reference pages list has the same name in vkzantrel_results.h
// and in the INDI driver (which prints it in its Alert messages); zantrel_check, the examples
// and the Python module take theirs from the same table (test_result_names.py).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "result_names.h"
#include "vkzantrel_results.h"

namespace {

// "| 20002 | `ZANTREL_SUCCESS` | ..." rows of a page's tables.
std::vector<std::pair<int, std::string>> DocumentedCodes(const std::string& page) {
    std::ifstream file(std::string(ZANTREL_SOURCE_DIR) + "/docs/" + page);
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    std::vector<std::pair<int, std::string>> codes;
    const std::regex row(R"(\n\| *(\d+) *\| *`(ZANTREL_\w+)` *\|)");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), row); it != std::sregex_iterator(); ++it) {
        codes.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    }
    return codes;
}

TEST(ResultNames, EveryDocumentedCodeHasItsNameInTheHeaderAndTheDriver) {
    std::vector<std::pair<int, std::string>> codes = DocumentedCodes("reference.md");
    for (const auto& code : DocumentedCodes("simulated.md")) {
        if (code.first != ZANTREL_SUCCESS) codes.push_back(code);  // the engine's success is the SDK's
    }
    ASSERT_GE(codes.size(), 17u);
    bool inUse = false;
    for (const auto& [code, name] : codes) {
        EXPECT_STREQ(ZantrelResultName(code), name.c_str()) << code;
        EXPECT_STREQ(zindi::SdkResultName(code), name.c_str()) << code;
        inUse = inUse || (code == 23001 && name == "ZANTREL_ENGINE_IN_USE");
    }
    EXPECT_TRUE(inUse);
    EXPECT_STREQ(ZantrelResultName(12345), "UNKNOWN_RESULT");
}

}  // namespace
