// Holds a TUN device the way a running sing-box does: creates NAME (not persistent), brings
// it up, prints "ready" and keeps it until killed.

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || std::strlen(argv[1]) >= IFNAMSIZ) {
        std::fprintf(stderr, "usage: tun_holder NAME\n");
        return 2;
    }
    const int tun = open("/dev/net/tun", O_RDWR);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
    if (tun < 0 || ioctl(tun, TUNSETIFF, &request) < 0) {
        std::perror("tun");
        return 1;
    }
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &request) < 0) {
        std::perror("flags");
        return 1;
    }
    request.ifr_flags |= IFF_UP;
    if (ioctl(control, SIOCSIFFLAGS, &request) < 0) {
        std::perror("up");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
}
