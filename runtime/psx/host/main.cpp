#include "psx/host/product_host.h"
#include "runtime/catalog.h"

// The title layer supplies the catalog; the product host does everything else. The host goes before
// the catalog, whose runtime every session borrowed.
int main(int argc, char** argv) {
    std::unique_ptr<psx::host::TitleCatalog> catalog = kr::createCatalog();
    int status = 0;
    {
        psx::host::ProductHost host(*catalog);
        status = host.run(argc, argv);
    }
    catalog.reset();
    return status;
}
