/* A service that terminates TLS in-process with libqelmtls.
 *
 *   tls-echo-server SERVICE PORT CERT KEY
 *
 * It asks the library for a server context configured for SERVICE's TLS profile level, adds its
 * certificate and key, and serves on 127.0.0.1:PORT (0 picks a free port): every client gets one
 * greeting line, then the connection ends. Once it listens it prints "listening on
 * 127.0.0.1:<port>" on standard output. SIGHUP makes it take a fresh context, which is how its
 * reloader hands it a new level; SIGTERM or SIGINT ends it. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <qelmtls/qelmtls.h>

static volatile sig_atomic_t reload_requested;
static volatile sig_atomic_t stop_requested;

static void on_signal(int signal_number) {
    if (signal_number == SIGHUP)
        reload_requested = 1;
    else
        stop_requested = 1;
}

/* No SA_RESTART: a signal has to interrupt accept() so that the loop sees it. */
static void handle_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);
}

/* The library's context for the service's level, with this server's certificate and key. */
static SSL_CTX* service_context(const char* service, const char* cert, const char* key) {
    SSL_CTX* ctx = QELMTLS_acquire_server_context(service);
    if (ctx == NULL) {
        fprintf(stderr, "tls-echo-server: no server context for %s (see the system log)\n", service);
        return NULL;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        fprintf(stderr, "tls-echo-server: cannot use %s and %s:\n", cert, key);
        ERR_print_errors_fp(stderr);
        QELMTLS_release_context(ctx);
        return NULL;
    }
    return ctx;
}

static int listen_on(const char* port_text) {
    char* end = NULL;
    long port = strtol(port_text, &end, 10);
    if (*port_text == '\0' || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "tls-echo-server: '%s' is not a port\n", port_text);
        return -1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    socklen_t length = sizeof address;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (struct sockaddr*)&address, &length) != 0) {
        fprintf(stderr, "tls-echo-server: cannot listen on 127.0.0.1:%s: %s\n", port_text,
                strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    printf("listening on 127.0.0.1:%u\n", (unsigned)ntohs(address.sin_port));
    fflush(stdout);
    return fd;
}

static void serve(SSL_CTX* ctx, int fd, const char* service) {
    /* A client that connects and says nothing must not hold up the others for long. */
    struct timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx);
    if (ssl != NULL && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        char greeting[256];
        int length = snprintf(greeting, sizeof greeting, "hello from %s over %s with %s\n", service,
                              SSL_get_version(ssl), SSL_get_cipher_name(ssl));
        SSL_write(ssl, greeting, length);
        SSL_shutdown(ssl);
    }
    /* Refused handshakes are the server doing its job; they are not worth a line each. */
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: tls-echo-server SERVICE PORT CERT KEY\n");
        return 2;
    }
    const char* service = argv[1];
    handle_signals();
    SSL_CTX* ctx = service_context(service, argv[3], argv[4]);
    int listener = ctx != NULL ? listen_on(argv[2]) : -1;
    while (listener >= 0 && !stop_requested) {
        int fd = accept(listener, NULL, NULL);
        /* The handler has run before accept() returns, so a reload requested before a client
         * connected is always in place for that client. */
        if (reload_requested) {
            reload_requested = 0;
            SSL_CTX* fresh = service_context(service, argv[3], argv[4]);
            if (fresh != NULL) {
                QELMTLS_release_context(ctx);
                ctx = fresh;
                fprintf(stderr, "tls-echo-server: took a fresh context for %s\n", service);
            }
        }
        if (fd >= 0) serve(ctx, fd, service);
    }
    if (listener >= 0) close(listener);
    QELMTLS_release_context(ctx);
    return listener >= 0 ? 0 : 1;
}
