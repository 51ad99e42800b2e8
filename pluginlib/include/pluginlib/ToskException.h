// ToskException: the one exception of the object layer. Every wrapper and the library throw it, by
// value, for a toolkit status they do not handle; the engines read its status and properties, add
// their own and throw it on. Made for a status that matters, it writes the toolkit's error stack
// of the calling thread to the log once, where the failure was met, and carries it for catchers.
#pragma once

#include <exception>
#include <list>
#include <map>
#include <string>

#include "platform/core_types.h"

class ToskException : public std::exception {
public:
    using ErrorStackList = std::list<std::list<std::string>>;

    // status: the toolkit status (or TN_ERROR_GENERAL for the engines' own failures); logger: the
    // thrower's logger handle, or 0. Never throws anything of its own: collecting the stack never
    // re-enters and never fails the construction (without a library the stack stays empty).
    ToskException(int status, LONG logger);
    ToskException(const ToskException&) = default;
    ToskException& operator=(const ToskException&) = default;
    ~ToskException() override = default;

    int Code() const noexcept { return code_; }
    // The value of a property; a name not present answers empty and is present from then on.
    std::string Property(const std::string& name);
    void SetProperty(const std::string& name, const std::string& value);
    const std::map<std::string, std::string>& Properties() const noexcept { return properties_; }
    // One inner list of text lines per error entry, as the error context gave them.
    const ErrorStackList& ErrorStack() const noexcept { return errorStack_; }

private:
    void Report(LONG logger);
    void CollectStack() noexcept;

    int code_;
    std::map<std::string, std::string> properties_;
    ErrorStackList errorStack_;
};
