#include "VrSandboxConfine.h"

#include <errno.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace vrplatform {

namespace {

struct Filter {
    scmp_filter_ctx ctx;
    explicit Filter(uint32_t defaultAction) : ctx(seccomp_init(defaultAction)) {}
    ~Filter() {
        if (ctx != NULL) seccomp_release(ctx);
    }
};

// One argument test, every field named (the library's macros leave one to the compiler).
struct scmp_arg_cmp argIs(unsigned arg, enum scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    struct scmp_arg_cmp cmp;
    cmp.arg = arg;
    cmp.op = op;
    cmp.datum_a = a;
    cmp.datum_b = b;
    return cmp;
}

}  // namespace

int confineSandboxed() {
    Filter filter(SCMP_ACT_ERRNO(EPERM));
    if (filter.ctx == NULL) return ENOMEM;
    scmp_filter_ctx ctx = filter.ctx;
    // A call through another architecture's table (int 0x80) ends the whole process.
    if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) return EINVAL;
    const scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
    const scmp_datum_t thread = static_cast<scmp_datum_t>(syscall(SYS_gettid));
    int rc = 0;
    // Whatever the first failure was, it is the one answered.
    auto add = [&rc, ctx](int call, unsigned count, const struct scmp_arg_cmp* args) {
        if (rc == 0) rc = seccomp_rule_add_exact_array(ctx, SCMP_ACT_ALLOW, call, count, args);
    };
    const int plain[] = {SCMP_SYS(close),         SCMP_SYS(munmap),        SCMP_SYS(mremap),
                         SCMP_SYS(brk),           SCMP_SYS(madvise),       SCMP_SYS(futex),
                         SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),  SCMP_SYS(gettimeofday),
                         SCMP_SYS(time),          SCMP_SYS(getpid),        SCMP_SYS(gettid),
                         SCMP_SYS(rt_sigreturn),  SCMP_SYS(rt_sigprocmask), SCMP_SYS(exit),
                         SCMP_SYS(exit_group)};
    for (int call : plain) add(call, 0, NULL);
    struct scmp_arg_cmp fd0[] = {argIs(0, SCMP_CMP_EQ, 0)};
    struct scmp_arg_cmp fd1[] = {argIs(0, SCMP_CMP_EQ, 1)};
    struct scmp_arg_cmp fd2[] = {argIs(0, SCMP_CMP_EQ, 2)};
    add(SCMP_SYS(read), 1, fd0);
    add(SCMP_SYS(readv), 1, fd0);
    for (const struct scmp_arg_cmp* out : {fd1, fd2}) {
        add(SCMP_SYS(write), 1, out);
        add(SCMP_SYS(writev), 1, out);
    }
    // No executable memory: the script engine interprets, it never makes code.
    struct scmp_arg_cmp noExec[] = {argIs(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)};
    add(SCMP_SYS(mmap), 1, noExec);
    add(SCMP_SYS(mprotect), 1, noExec);
    // abort() and raise() signal the process itself; nobody else.
    struct scmp_arg_cmp toSelf[] = {argIs(0, SCMP_CMP_EQ, self)};
    struct scmp_arg_cmp toThread[] = {argIs(0, SCMP_CMP_EQ, self), argIs(1, SCMP_CMP_EQ, thread)};
    struct scmp_arg_cmp toTid[] = {argIs(0, SCMP_CMP_EQ, thread)};
    add(SCMP_SYS(kill), 1, toSelf);
    add(SCMP_SYS(tgkill), 2, toThread);
    add(SCMP_SYS(tkill), 1, toTid);
    if (rc != 0) return -rc;
    rc = seccomp_load(ctx);
    return rc == 0 ? 0 : -rc;
}

}  // namespace vrplatform
