// The pages we ship (web/), put into a flash image by the host tool's library together with
// the application's flags and login, then served by a device that starts from that image: the
// application's first run starts the server with authentication, and the pages arrive as
// stored, their own header lines first, with the web interface's live values in place of
// every marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "application/settings.h"
#include "chip/flash.h"
#include "tests/protocols/http_fixture.h"
#include "tools/flash_files.h"

namespace test {
namespace {

Bytes web_page(const std::string& name) {
    std::ifstream in(std::string(KESTREL_WEB_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> page_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(KESTREL_WEB_DIR))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ShippedPages : public HttpServer {
  protected:
    void SetUp() override {
        flash_files::Image image(FLASH_WINDOW_SIZE, 0xFF);
        std::string error;
        for (const std::string& name : page_names())
            ASSERT_TRUE(flash_files::add_file(image, name, web_page(name), error)) << error;
        flash_files::AppChanges changes;
        changes.flags = 0x5D | APP_FLAG_HTTP_AUTH;
        changes.user = "web";
        changes.password = "pass1";
        ASSERT_TRUE(flash_files::set_app(image, changes, error)) << error;
        // The device's own MAC address in the network record of that block.
        uint8_t* block = image.data() + (PARAM_BLOCK_1 - FLASH_WINDOW_START);
        network_parameters_to_bytes(parameters(), block + 2 + NETWORK_PARAMETERS_OFFSET);
        ASSERT_TRUE(flash_files::save_image(FLASH_HOST_FILE, image, error)) << error;

        device.start();  // loads the image
        for (int i = 0; i < 10 && (ethernet_handle() == 0 || app_state() == APP_NOT_STARTED); ++i) device.tick();
        ASSERT_NE(ethernet_handle(), 0);
        announce();
        app_calls() = Application{};
    }
    const std::string login = "Authorization: Basic " + base64("web:pass1") + "\r\n";
};

TEST_F(ShippedPages, AreServedAsStoredBehindTheStoredLogin) {
    EXPECT_EQ(http_flags(), kAuthenticated);
    EXPECT_EQ(as_text(get("/", 41000)), http_auth_request) << "no credentials";
    EXPECT_EQ(as_text(get("/", 41001, "Authorization: Basic " + base64(kGoodCredentials) + "\r\n")), http_auth_request)
        << "the factory login no longer applies";

    const std::string index = as_text(get("/", 41002, login));
    EXPECT_EQ(index.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(index.find("\r\n\r\n<!DOCTYPE html>"), std::string::npos);
    EXPECT_NE(index.find("V1.3.005"), std::string::npos) << "the version marker filled in";
    EXPECT_EQ(index.find('\xA3'), std::string::npos) << "every marker replaced";

    // A missing name: the image's own not-found page, with its 404 status line.
    const std::string not_found = as_text(get("/xyz.htm", 41003, login));
    EXPECT_EQ(not_found.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << not_found;
    EXPECT_NE(not_found.find("Kestrel Number 1"), std::string::npos) << "the device name filled in";
    EXPECT_EQ(not_found.find('\xA3'), std::string::npos) << "every marker replaced";
    EXPECT_EQ(as_text(get("/Enotfound.htm", 41004, login)), not_found);

    // Every page: its own header lines, within its 4 KB slot, every marker filled in.
    uint16_t port = 41010;
    for (const std::string& name : page_names()) {
        const Bytes stored = web_page(name);
        EXPECT_LE(stored.size() + 5, 4096u) << name << " fits its slot with the file header";
        const std::string page = as_text(get("/" + name, port++, login));
        const std::string status = name[0] == HTTP_NOT_FOUND_FILE ? "HTTP/1.0 404 Not Found" : "HTTP/1.0 200 OK";
        EXPECT_EQ(page.rfind(status + "\r\nContent-Type: ", 0), 0u) << name;
        EXPECT_EQ(page.find('\xA3'), std::string::npos) << name << ": a marker was left\n" << page;
        EXPECT_EQ(page.find("\r\n\r\n") + 4 < page.size(), true) << name;
    }
}


// The menu page shows the address, mask and gateway in use: with DHCP on it once showed the
// stored ones while the device ran on its lease (the network page shows both).
TEST_F(ShippedPages, MenuPageShowsTheAddressesInUseWithDhcpOn) {
    app_live()[app_field::app_flags] |= APP_FLAG_DHCP;
    // The stored settings differ from the addresses in use (the lease, here the fixture's
    // addresses, which the test's client reaches).
    const uint8_t stored[12] = {192, 168, 0, 99, 255, 255, 255, 0, 192, 168, 0, 254};
    std::copy(stored, stored + 12, app_work() + net_field::ip);
    auto text = [](const uint8_t* a) {
        return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    };
    const std::string index = as_text(get("/", 41000, login));
    ASSERT_EQ(index.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << index;
    const std::string rows[3][2] = {{"IP address", text(network_parameters.ip_address)},
                                    {"Subnet mask", text(network_parameters.subnet_mask)},
                                    {"Gateway", text(network_parameters.default_gateway)}};
    for (const auto& row : rows)
        EXPECT_NE(index.find("<tr><th>" + row[0] + "</th><td>" + row[1] + "</td></tr>"), std::string::npos)
            << row[0] << " in use, " << row[1] << ", not shown:\n" << index;
    for (const uint8_t* configured : {stored, stored + 4, stored + 8})
        EXPECT_EQ(index.find(text(configured)), std::string::npos) << "the stored " << text(configured) << " is shown";
}

}  // namespace
}  // namespace test
