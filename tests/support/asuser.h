#pragma once
// Other users for tests that run as root: raw user and group numbers, with no entry in the
// system's user list needed. runAs forks a child that becomes the user for good; AsUser switches
// the effective ids of this process and gives root back when it goes (for code that needs the
// test's own windows).

#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// A user of the site: its id, its own group, the groups it is a member of, and its umask.
struct SiteUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t umask;
};

inline QString rootOnly()
{
    return ::geteuid() == 0 ? QString() : QStringLiteral("needs root to act as other users");
}

// fn's result as the child's exit status, run as user in a child process; 255 when the child
// could not become the user, -1 when it died.
inline int runAs(const SiteUser &user, const std::function<int()> &fn)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0
            || ::setuid(user.uid) != 0)
            ::_exit(255);
        ::umask(user.umask);
        int code = 254;
        try {
            code = fn();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The effective user, groups and umask of this process until it goes.
class AsUser {
public:
    explicit AsUser(const SiteUser &user)
    {
        groupCount_ = ::getgroups(int(sizeof groups_ / sizeof groups_[0]), groups_);
        oldUmask_ = ::umask(user.umask);
        ok_ = groupCount_ >= 0 && ::setgroups(user.groups.size(), user.groups.data()) == 0
              && ::setegid(user.gid) == 0 && ::seteuid(user.uid) == 0;
    }
    ~AsUser()
    {
        if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(size_t(std::max(groupCount_, 0)), groups_) != 0)
            ADD_FAILURE() << "root not given back";
        ::umask(oldUmask_);
    }
    AsUser(const AsUser &) = delete;
    AsUser &operator=(const AsUser &) = delete;
    bool ok() const { return ok_; }

private:
    gid_t groups_[256] {};
    int groupCount_ = 0;
    mode_t oldUmask_ = 0;
    bool ok_ = false;
};

} // namespace testsupport
