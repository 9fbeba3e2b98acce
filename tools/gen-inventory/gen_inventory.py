#!/usr/bin/env python3
"""Writes a consistent inventory in the eight CSV files of tallyctl's import templates.

N computers, each with about 2 processors, 2 network adapters, 40 installed products and one
operating system; every tenth computer runs on a virtualisation host; N/100 business services
each name a handful of computers. The output is the same for the same arguments (seeded).

  gen_inventory.py --computers 100000 --out bench-data/inventory
  gen_inventory.py --computers 36 --out examples/inventory --spreadsheet

--spreadsheet writes some files as spreadsheets save them: a UTF-8 byte-order mark and CRLF line
ends.
"""
import argparse
import csv
import os
import random

VENDORS = [
    ("Dell Inc.", ["OptiPlex 7090", "Latitude 5440", "PowerEdge R650", "Precision 3660"]),
    ("Hewlett-Packard", ["EliteBook 840 G9", "ProLiant DL380 Gen10", "Z2 Tower G9"]),
    ("Lenovo", ["ThinkPad T14s Gen 4", "ThinkCentre M70q", "ThinkSystem SR630"]),
    ("Fujitsu", ["ESPRIMO D7010", "PRIMERGY RX2540 M6"]),
]
CPUS = [
    ("Intel(R) Core(TM) i7-1185G7 CPU @ 3.00GHz", 3000, 4, 8, "GenuineIntel"),
    ("Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", 2000, 32, 64, "GenuineIntel"),
    ("AMD EPYC 7443 24-Core Processor", 2850, 24, 48, "AuthenticAMD"),
    ("AMD Ryzen 7 PRO 5850U with Radeon Graphics", 1900, 8, 16, "AuthenticAMD"),
]
OSES = [
    ("Microsoft Corporation", "Windows 11 Enterprise", "Microsoft Windows 11 Enterprise", "", "10.0.22631"),
    ("Microsoft Corporation", "Windows Server 2022 Standard",
     "Microsoft Windows Server 2022 Standard", "", "10.0.20348"),
    ("Microsoft Corporation", "Windows 10 Pro", "Microsoft Windows 10 Pro", "", "10.0.19045"),
    ("Canonical Ltd.", "Ubuntu", "Ubuntu 22.04.4 LTS", "", "22.04"),
    ("Red Hat, Inc.", "Red Hat Enterprise Linux", "Red Hat Enterprise Linux 9.3 (Plow)", "", "9.3"),
]
PRODUCTS = [
    ("Microsoft Visual C++ 2015-2022 Redistributable (x64) - 14.38.33130", "14.38.33130.0",
     "Microsoft Corporation"),
    ("Microsoft 365 Apps for enterprise - de-de", "16.0.17126.20132", "Microsoft Corporation"),
    ("Mozilla Firefox (x64 de)", "122.0.1", "Mozilla"),
    ("Google Chrome", "121.0.6167.161", "Google LLC"),
    ("7-Zip 23.01 (x64)", "23.01", "Igor Pavlov"),
    ("Notepad++ (64-bit x64)", "8.6.2", "Notepad++ Team"),
    ("Adobe Acrobat Reader DC - Deutsch", "23.008.20470", "Adobe Systems Incorporated"),
    ("Zoom Workplace, 64-bit", "5.17.5", "Zoom Video Communications, Inc."),
    ("Citrix Workspace 2311", "23.11.0.60", "Citrix Systems, Inc."),
    ("VLC media player", "3.0.20", "VideoLAN"),
    ("KeePass Password Safe 2.55", "2.55", "Dominik Reichl"),
    ("Lohnbuchhaltung Müller & Söhne", "4.2.1", "Müller Software GmbH"),
    ("Comptabilité Générale Entreprise", "11.5", "Société Logicielle Française"),
    ("会計ソフト 弥生 24", "30.1.2", "弥生株式会社"),
    ("Java 8 Update 401 (64-bit)", "8.0.4010.10", "Oracle Corporation"),
    ("Python 3.12.1 (64-bit)", "3.12.1150.0", "Python Software Foundation"),
    ("Git", "2.43.0", "The Git Development Community"),
    ("PuTTY release 0.80 (64-bit)", "0.80.0.0", "Simon Tatham"),
    ("Microsoft Edge", "121.0.2277.112", "Microsoft Corporation"),
    ("Microsoft Teams classic", "1.6.00.35961", "Microsoft Corporation"),
    ("SAP GUI for Windows 8.00, Patch 9", "8.00.9", "SAP SE"),
    ("Sophos Endpoint Agent", "2023.2.1.9", "Sophos Limited"),
    ("Cisco Secure Client - AnyConnect VPN", "5.1.1.42", "Cisco Systems, Inc."),
    ("WinSCP 6.1.2", "6.1.2", "Martin Prikryl"),
    ("Paint.NET", "5.0.12", "dotPDN LLC"),
    ("LibreOffice 7.6.4.1", "7.6.4.1", "The Document Foundation"),
    ("Dynatrace OneAgent", "1.283.123", "Dynatrace LLC"),
    ("Veeam Agent for Microsoft Windows", "6.1.0.349", "Veeam Software Group GmbH"),
    ("FileZilla 3.66.4", "3.66.4", "Tim Kosse"),
    ("Greenshot 1.2.10.6", "1.2.10.6", "Greenshot"),
    ("TortoiseGit 2.15.0.0 (64 bit)", "2.15.0.0", "TortoiseGit"),
    ("Microsoft .NET Runtime - 8.0.1 (x64)", "64.4.12345", "Microsoft Corporation"),
    ("Microsoft SQL Server Management Studio - 19.3", "19.3.4.0", "Microsoft Corporation"),
    ("Visual Studio Code", "1.86.0", "Microsoft Corporation"),
    ("Snagit 2024", "24.0.1.1234", "TechSmith Corporation"),
    ("DATEV Arbeitsplatz pro", "16.0", "DATEV eG"),
    ("Tableau Desktop 2023.3", "23.3.1", "Tableau Software, LLC"),
    ("Wireshark 4.2.2 x64", "4.2.2", "The Wireshark developer community, https://www.wireshark.org"),
    ("R for Windows 4.3.2", "4.3.2", "R Core Team"),
    ("Druckertreiber \"Universal\" PCL6", "7.1.0", "HP Inc."),
    ("OpenVPN 2.6.8-I001 amd64", "2.6.801", "OpenVPN, Inc."),
    ("Slack (Machine - MSI)", "4.36.140", "Slack Technologies Inc."),
]
SOURCES = ["MSI", "Registry", "Package manager"]
SERVICES = ["Payroll", "E-Mail & Calendar", "Customer Relationship Management", "Web Shop",
            "Data Warehouse", "Build Farm", "Print Services", "Zeiterfassung (Übersicht)",
            "Finance, Controlling", "File Shares"]
USERS = ["j.schmidt", "m.dubois", "a.kowalski", "s.yamada", "l.rossi", "k.nguyen", "e.jäger",
         "o.ólafsson"]
SITES = ["fra", "par", "waw", "tyo", "mil", "ber"]


def writer_for(path, spreadsheet):
    # A spreadsheet writes a byte-order mark and CRLF; the csv module's default line end is
    # CRLF, so plain files ask for LF.
    f = open(path, "w", newline="", encoding="utf-8-sig" if spreadsheet else "utf-8",
             buffering=1 << 20)
    return f, csv.writer(f, lineterminator="\r\n" if spreadsheet else "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--computers", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--spreadsheet", action="store_true",
                    help="BOM and CRLF line ends in some files")
    ap.add_argument("--products", type=int, default=40, help="installed products per computer")
    ap.add_argument("--services", type=int, default=0,
                    help="business services (default: one per hundred computers)")
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    sheet = a.spreadsheet
    # Which files look like spreadsheet exports.
    as_sheet = {"Computer.csv", "InstallerEvidence-Items.csv", "BusinessService.csv"}

    files = {}

    def open_csv(name, header):
        f, w = writer_for(os.path.join(a.out, name), sheet and name in as_sheet)
        w.writerow(header)
        files[name] = f
        return w

    comp = open_csv("Computer.csv", [
        "MachineID", "Name", "Domain", "Manufacturer", "ModelNo", "OperatingSystem", "ServicePack",
        "NumberOfProcessors", "TotalMemory", "LastLoggedonUser", "InventoryDate", "InventoryAgent",
        "CalculatedUser", "HddCount", "HddTotalSpace", "ChassisType", "SerialNumber",
        "DisplayAdapterCount", "FirmwareSerialNumber", "UUID", "DomainFlat"])
    procs = open_csv("Computer-Processors.csv", [
        "MachineID", "Name", "ClockSpeedMax", "CoreCount", "LogicalCount", "Manufacturer"])
    nets = open_csv("Computer-NetworkInfo.csv", ["MachineID", "Mac", "Ipv4Address", "Ipv6Address"])
    virt = open_csv("Computer-VirtualizationInfo.csv", ["MachineID", "HostIdentifyingNumber"])
    items = open_csv("InstallerEvidence-Items.csv", [
        "MachineID", "Title", "Version", "Manufacturer", "Source", "ProductCode", "InstallDate",
        "InstalledID", "SoftwareID"])
    oses = open_csv("OsEvidence-Items.csv", [
        "MachineID", "Manufacturer", "Name", "Caption", "CsdVersion", "Version"])
    svc = open_csv("BusinessService.csv", ["ID", "Name"])
    keys = open_csv("BusinessService-ComputerKeys.csv", ["ID", "val"])

    n = a.computers
    width = max(5, len(str(n)))
    ids = []
    for i in range(n):
        mid = f"M-{i:0{width}d}"
        ids.append(mid)
        site = SITES[i % len(SITES)]
        vendor, models = VENDORS[rnd.randrange(len(VENDORS))]
        model = models[rnd.randrange(len(models))]
        server = "PowerEdge" in model or "ProLiant" in model or "PRIMERGY" in model or \
            "ThinkSystem" in model
        os_row = OSES[1] if server else OSES[rnd.choice([0, 0, 2, 3, 4])]
        cpu = CPUS[rnd.randrange(len(CPUS))]
        ncpu = 2 if server or rnd.random() < 0.5 else 1
        ncpu = ncpu + (1 if rnd.random() < 0.5 else 0)  # about 2 on average
        mem = rnd.choice([8, 16, 32, 64, 256]) * 1024 ** 3
        day = 1 + i % 28
        hour = i % 24
        user = USERS[i % len(USERS)]
        comp.writerow([
            mid, f"{site}-{'srv' if server else 'ws'}-{i:0{width}d}", f"{site}.corp.example",
            vendor, model, os_row[2], "", ncpu, mem, f"CORP\\{user}",
            f"2024-03-{day:02d}T{hour:02d}:15:00+01:00", "tally-agent 3.2", user,
            rnd.choice([1, 1, 2, 4]), rnd.choice([256, 512, 1024, 4096]) * 1024 ** 3,
            "Rack Mount Chassis" if server else rnd.choice(["Notebook", "Desktop", "Mini PC"]),
            f"SN{rnd.randrange(16 ** 8):08X}", rnd.choice([1, 1, 2]),
            f"FW-{rnd.randrange(10 ** 6):06d}",
            f"{rnd.randrange(16 ** 8):08x}-{rnd.randrange(16 ** 4):04x}-4{rnd.randrange(16 ** 3):03x}-"
            f"8{rnd.randrange(16 ** 3):03x}-{rnd.randrange(16 ** 12):012x}",
            site.upper()])
        for _ in range(ncpu):
            procs.writerow([mid, cpu[0], cpu[1], cpu[2], cpu[3], cpu[4]])
        for k in range(2):
            nets.writerow([mid, ":".join(f"{rnd.randrange(256):02x}" for _ in range(6)),
                           f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256 + k}",
                           f"fe80::{rnd.randrange(65536):x}:{rnd.randrange(65536):x}" if k == 0
                           else ""])
        if i % 10 == 3:
            virt.writerow([mid, f"ESX-HOST-{i % 7:02d}"])
        for p in rnd.sample(range(len(PRODUCTS)), min(a.products, len(PRODUCTS))):
            title, version, maker = PRODUCTS[p]
            items.writerow([mid, title, version, maker, SOURCES[p % len(SOURCES)],
                            "{%08X-0000-0000-0000-%012X}" % (p, i), f"2023-{1 + p % 12:02d}-"
                            f"{1 + (i + p) % 28:02d}T08:00:00Z", f"{mid}/{p}", f"SW-{p:04d}"])
        oses.writerow([mid, os_row[0], os_row[1], os_row[2], os_row[3], os_row[4]])

    nsvc = a.services or max(1, n // 100)
    for s in range(nsvc):
        sid = f"BS-{s:04d}"
        name = SERVICES[s % len(SERVICES)] + ("" if s < len(SERVICES) else f" {s}")
        svc.writerow([sid, name])
        for mid in rnd.sample(ids, min(len(ids), 5)):
            keys.writerow([sid, mid])

    for f in files.values():
        f.close()


if __name__ == "__main__":
    main()
