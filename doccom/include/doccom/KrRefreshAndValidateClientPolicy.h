// The failures of the command manager's policy refresh-and-validate object: the client policy is
// refreshed from the district and checked, and callers catch AnyException to tell the user.
#pragma once

#include <exception>

class KrRefreshAndValidateClientPolicy {
public:
    class AnyException : public std::exception {};
    // No client policy is in the store after the refresh.
    class NoPolicyException : public AnyException {};
    // The client policy in the store fails validation.
    class InvalidPolicyException : public AnyException {};
    // Any other failure of the refresh.
    class GeneralException : public AnyException {};
    class UserException : public AnyException {};
};
