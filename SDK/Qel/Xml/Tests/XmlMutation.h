#pragma once
// Deterministic mutations of XML documents, for the tests that replay a
// fuzzing corpus: from one seed, the same documents on every run.
#include <cstdint>
#include <string>
#include <vector>

#include "SDK/Qel/Utils/QelPseudoRandom.h"

namespace xmltest
{

class DocumentMutator
{
  public:
    // `docs` are the documents to start from (not empty), `tokens` the
    // pieces of markup worth inserting.
    DocumentMutator(uint32_t seed, std::vector<std::string> docs, std::vector<std::string> tokens)
        : docs_(std::move(docs)), tokens_(std::move(tokens))
    {
        QelPseudoRandomGeneratorConstruct(&rng_, seed);
    }

    // One of the documents with one to four edits: a few bytes erased, a
    // token inserted, a byte overwritten, or a piece of a document spliced in.
    std::string Next()
    {
        std::string doc = docs_[Below(docs_.size())];
        const int edits = 1 + static_cast<int>(Below(4));
        for (int e = 0; e < edits; ++e)
        {
            const size_t at = doc.empty() ? 0 : Below(doc.size());
            switch (Below(4))
            {
            case 0:
                if (!doc.empty())
                    doc.erase(at, 1 + Below(8));
                break;
            case 1:
                doc.insert(at, tokens_[Below(tokens_.size())]);
                break;
            case 2:
                if (!doc.empty())
                    doc[at] = static_cast<char>(Below(256));
                break;
            default:
            {
                const std::string& other = docs_[Below(docs_.size())];
                if (!other.empty())
                {
                    const size_t from = Below(other.size());
                    doc.insert(at, other.substr(from, 1 + Below(40)));
                }
            }
            }
        }
        return doc;
    }

  private:
    size_t Below(size_t n)
    {
        return QelPseudoRandomGeneratorGetUint32(&rng_) % static_cast<uint32_t>(n);
    }

    QelPseudoRandomGenerator rng_;
    std::vector<std::string> docs_;
    std::vector<std::string> tokens_;
};

} // namespace xmltest
