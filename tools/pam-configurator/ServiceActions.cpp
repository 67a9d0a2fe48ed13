/*
 * Drives the configurator's console dialogue and the bulk removal of its PAM changes. The main
 * menu works on one list of services built at start, and each submenu filters that list by current
 * state before offering choices. A choice runs through a selected-service function, which handles
 * messages, down to enable_service or disable_service, which make the change and then ask the
 * service whether it took effect. Failures at that lower level are logged and turned into
 * ServiceConfigException, so the callers above need to catch only one type.
 */
#include "tools/pam-configurator/ServiceActions.h"

#include <iostream>

#include "core/log/Log.h"
#include "core/system/OsRelease.h"
#include "tools/pam-configurator/ConsoleMenu.h"
#include "tools/pam-configurator/ConsoleOutput.h"
#include "tools/pam-configurator/DistributionPredicates.h"
#include "tools/pam-configurator/Documentation.h"

namespace qk::pamconf {

namespace {

constexpr const char* kReturnLabel = "Return to previous menu";
constexpr const char* kSelectService = "Select a service to configure";
constexpr const char* kNothingConfigured = "No services configured now";

// Shared by the interactive path and remove_all_configurations: the cause goes to the log, while
// the console gets the service name and a pointer to the manual steps.
void reportDisableFailure(const ServiceConfig& service, const ServiceConfigException& error) {
    logLine(log::ERROR, "Exception caught when disabling service  ", service.name, ": ", error.what());
    print_red("Cannot disable service: " + service.name);
    std::cout << "Steps to manually deactivate the PAM module are in \"Uninstallation\" section in the "
                 "Brannoc Linux configuration guide ("
              << kDocumentationAddress << ")." << std::endl;
}

// Asks every service for its state at the moment of the call, so the result is a snapshot that
// does not follow later changes. It shares ownership of the services and keeps their order.
ServiceList servicesWhere(const ServiceList& services, bool enabled) {
    ServiceList chosen;
    for (const auto& service : services) {
        if (service->is_enabled() == enabled) chosen.push_back(service);
    }
    return chosen;
}

}  // namespace

void start_config() {
    print_banner();
    print_empty_line();
    std::cout << "Welcome to " << get_product_title() << " configuration tool" << std::endl;
    print_empty_line();
    print_green(format_message("Detected distribution of family %s", distribution_family_name(readOsRelease())));

    // The menu actions below hold this list by reference, so it has to outlive run_menu; as a
    // local of this function it does.
    const ServiceList services = get_supported_services();
    ConsoleMenu menu;
    menu.title = "Main menu";
    menu.prompt = "Select an action";
    menu.exit_label = "Exit";
    menu.run_once = false;
    menu.items = {
        {[&services] { list_supported_services(services); }, "List supported authentication services"},
        {[&services] { list_enabled_services(services); }, "List enabled authentication services"},
        {[&services] { configure_svcs_menu(services); }, "Configure authentication service"},
        {[&services] { disable_svcs_menu(services); }, "Disable authentication service"},
    };
    run_menu(menu, true);
}

void list_supported_services(const ServiceList& services) {
    std::cout << format_message("The following authentication services are now supported to use %s:",
                                get_product_title())
              << std::endl;
    print_empty_line();
    for (const auto& service : services) {
        std::cout << "(*) " << service->name << ": " << service->description << std::endl;
    }
    wait_for_enter();
}

void list_enabled_services(const ServiceList& services) {
    const ServiceList enabled = servicesWhere(services, true);
    if (enabled.empty()) {
        std::cout << kNothingConfigured << std::endl;
    } else {
        std::cout << format_message("The following authentication services are now configured to use %s:",
                                    get_product_title())
                  << std::endl;
        print_empty_line();
        for (const auto& service : enabled) std::cout << "(*) " << service->name << std::endl;
        print_empty_line();
    }
    wait_for_enter();
}

void configure_svcs_menu(const ServiceList& services) {
    print_empty_line();
    // Only services not enabled right now are offered. The list is computed again on each entry
    // from the main menu, so a service enabled earlier moves from this menu to the disable menu.
    const ServiceList candidates = servicesWhere(services, false);
    if (candidates.empty()) {
        std::cout << "No available services to configure" << std::endl;
        wait_for_enter();
        return;
    }
    ConsoleMenu menu{"List of authentication services you can enable", kSelectService, {}, kReturnLabel, true};
    for (const auto& service : candidates) {
        // The shared pointer is captured by value, so the action owns its service and does not
        // depend on the loop variable, which is gone when the menu runs.
        menu.items.push_back({[service] { enable_selected_service(service); }, service->name});
    }
    run_menu(menu, true);
}

void disable_svcs_menu(const ServiceList& services) {
    print_empty_line();
    const ServiceList candidates = servicesWhere(services, true);
    if (candidates.empty()) {
        std::cout << kNothingConfigured << std::endl;
        wait_for_enter();
        return;
    }
    ConsoleMenu menu{"List of authentication services you can disable", kSelectService, {}, kReturnLabel, true};
    for (const auto& service : candidates) {
        menu.items.push_back({[service] { disable_selected_service(service); }, service->name});
    }
    run_menu(menu, true);
}

void enable_selected_service(const std::shared_ptr<ServiceConfig>& service) {
    try {
        // Throws unless the service reports itself enabled afterwards, so the success message, the
        // extra options and the closing advice are reached only after a confirmed change.
        enable_service(*service);
        print_empty_line();
        print_green(format_message("PAM service %s enabled", service->name));
        print_empty_line();
        if (service->has_extra_config_options()) {
            ConsoleMenu menu{service->get_extra_config_title(), service->get_extra_config_prompt(), {}, kReturnLabel,
                             true};
            // Options arrive as label and action, while a menu item takes the action first, hence
            // the swapped order.
            for (const auto& [label, action] : service->get_extra_config_options()) {
                menu.items.push_back({action, label});
            }
            run_menu(menu, false);
        }
        print_empty_line();
        print_green(service->get_post_config_message());
    } catch (const ServiceConfigException& error) {
        logLine(log::ERROR, "Exception caught when enabling service  ", service->name, ": ", error.what());
        print_red("Cannot enable service: " + service->name);
        std::cout << "Steps to manually activate the PAM module are in  the Brannoc Linux configuration guide ("
                  << kDocumentationAddress << ")." << std::endl;
    }
}

void disable_selected_service(const std::shared_ptr<ServiceConfig>& service) {
    try {
        disable_service(*service);
        print_empty_line();
        print_green(format_message("PAM service %s disabled", service->name));
        print_empty_line();
        print_green(service->get_post_config_message());
    } catch (const ServiceConfigException& error) {
        reportDisableFailure(*service, error);
    }
}

// Success is judged by the state after the edit, not by the absence of an exception. All failing
// routes, whether an exception or a service still not enabled, fall through to the single throw at
// the end.
void enable_service(ServiceConfig& service) {
    try {
        service._enable();
        // If _enable returns normally but is_enabled still answers false, this return is skipped,
        // the error is logged and the caller gets the exception.
        if (service.is_enabled()) return;
        logLine(log::ERROR, "Service is not enabled");
    } catch (const std::exception& error) {
        logLine(log::ERROR, "Exception caught when enabling service: ", error.what());
    } catch (...) {
        logLine(log::ERROR, "Unknown exception caught when enabling service");
    }
    throw ServiceConfigException("Service Enable", "Unable to enable service " + service.name);
}

// Mirror of enable_service: a service that still reports itself enabled after _disable falls
// through to the throw. That case has no log line of its own here; both callers log the exception
// through reportDisableFailure.
void disable_service(ServiceConfig& service) {
    try {
        service._disable();
        if (!service.is_enabled()) return;
    } catch (const std::exception& error) {
        logLine(log::ERROR, "Exception caught when disabling service ", error.what());
    } catch (...) {
        logLine(log::ERROR, "Unknown exception caught when disabling service ");
    }
    throw ServiceConfigException("Service Disable", "Unable to disable service " + service.name);
}

// Returns 0 when nothing was enabled or everything was disabled, and 1 when at least one service
// failed.
int remove_all_configurations() {
    // The full list is a temporary that ends with this statement; the filtered list keeps its
    // services alive through its own shared pointers.
    const ServiceList enabled = servicesWhere(get_supported_services(), true);
    if (enabled.empty()) {
        std::cout << kNothingConfigured << std::endl;
        return 0;
    }
    std::cout << "The following authentication services will be disabled: " << std::endl;
    int result = 0;
    for (const auto& service : enabled) {
        // The try block sits inside the loop so that one failure does not stop the rest: with
        // three services enabled and the second failing, the first and third are still disabled
        // and the result is 1.
        try {
            std::cout << "(*) " << service->name << std::endl;
            disable_service(*service);
            print_empty_line();
            print_green(service->get_post_config_message());
        } catch (const ServiceConfigException& error) {
            reportDisableFailure(*service, error);
            result = 1;
        }
    }
    return result;
}

}  // namespace qk::pamconf
