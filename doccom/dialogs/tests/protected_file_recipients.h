// The recipients a protected file names, read by a test through the toolkit's file reader up to
// its recipient list; a PDF container's embedded file is read in its place.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskReader.h"
#include "tn/postvane.h"
#include "tn/status.h"

namespace doccomtest {

// The recipients' addresses in the reader's order (sorted by address); `scratch` takes a
// container's embedded file.
inline std::vector<std::string> RecipientsOf(const std::filesystem::path& file, ToskFileReader& reader,
                                             const std::filesystem::path& scratch)
{
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string bytes = read(file);
    if (bytes.rfind("%Orvanta:", 0) == 0) {
        EXPECT_EQ(KrBasePDF::ExtractEncryptedDataAttachment(KrBase::WStringFromUTF8(file.string()),
                                                            KrBase::WStringFromUTF8(scratch.string())),
                  0);
        bytes = read(scratch);
    }
    EXPECT_EQ(TnLeafvaneReadInit(reader.Handle()), 0);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        uint32_t consumed = 0;
        try {
            reader.Update(reinterpret_cast<const unsigned char*>(bytes.data()) + pos,
                          static_cast<uint32_t>(bytes.size() - pos), &consumed);
        } catch (const ToskException& e) {
            if (e.Code() != TN_ERROR_CHOOSE_RECIPIENT) throw;
            ToskIdentitySlate slate;
            reader.FillSlate(slate);
            std::vector<std::string> names;
            for (TnIdentityObject* identity : slate.Identities())
                names.push_back(ToskIdentity::CommonNameFromIdentityObject(identity));
            return names;
        }
        if (consumed == 0) break;
        pos += consumed;
    }
    ADD_FAILURE() << "no recipient list in " << file;
    return {};
}

}  // namespace doccomtest
