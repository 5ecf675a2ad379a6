#pragma once
// Building blocks for a test's own name lookup installed with JDnsUtil::setResolver: address
// entries made here and the matching release.
//
//   *result = vrtest::seamEntry(AF_INET6, "2001:db8::1", vrtest::seamEntry(AF_INET, "192.0.2.1"));
//   JDnsUtil::setResolver(myLookup, vrtest::seamRelease);
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace vrtest {

// One entry of the family with the address text, in front of next.
inline addrinfo* seamEntry(int family, const char* text, addrinfo* next = NULL) {
    addrinfo* ai = new addrinfo();
    ai->ai_family = family;
    ai->ai_socktype = SOCK_STREAM;
    if (family == AF_INET6) {
        sockaddr_in6* in6 = new sockaddr_in6();
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        ai->ai_addrlen = sizeof(sockaddr_in6);
        ai->ai_addr = reinterpret_cast<sockaddr*>(in6);
    } else {
        sockaddr_in* in = new sockaddr_in();
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text, &in->sin_addr);
        ai->ai_addrlen = sizeof(sockaddr_in);
        ai->ai_addr = reinterpret_cast<sockaddr*>(in);
    }
    ai->ai_next = next;
    return ai;
}

// Frees a list made of seamEntry entries.
inline void seamRelease(addrinfo* list) {
    while (list) {
        addrinfo* next = list->ai_next;
        if (list->ai_family == AF_INET6)
            delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
        else
            delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
        delete list;
        list = next;
    }
}

// The system's answer for node, copied into seamEntry entries (so that seamRelease frees it):
// for the names a test resolves for real, such as "localhost".
inline int realLookupAsSeam(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    addrinfo* real = NULL;
    int rc = getaddrinfo(node, service, hints, &real);
    if (rc != 0) return rc;
    addrinfo* copy = NULL;
    addrinfo** tail = &copy;
    char text[INET6_ADDRSTRLEN];
    for (addrinfo* ai = real; ai != NULL; ai = ai->ai_next) {
        const void* bytes = ai->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || !inet_ntop(ai->ai_family, bytes, text, sizeof(text)))
            continue;
        *tail = seamEntry(ai->ai_family, text);
        tail = &(*tail)->ai_next;
    }
    freeaddrinfo(real);
    *result = copy;
    return copy != NULL ? 0 : EAI_NONAME;
}

}  // namespace vrtest
