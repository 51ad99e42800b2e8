/*
 * Generates one key on first use and returns that same object afterwards.
 */
#include "dsa_fixture.h"

namespace dsatest {

const dsaref::Key& SharedOpensslKey()
{
    static const dsaref::Key key = dsaref::GenerateKey();
    return key;
}

}  // namespace dsatest
