<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="sr">
<context>
    <name>WindowLink</name>
    <message>
        <source>no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set, and /run/user/%1/bus is no socket of this user&apos;s. Set XDG_RUNTIME_DIR=/run/user/%1, or DBUS_SESSION_BUS_ADDRESS, to the window&apos;s session bus.</source>
        <translation>nema sesijske magistrale: nisu postavljeni ni DBUS_SESSION_BUS_ADDRESS ni XDG_RUNTIME_DIR, a /run/user/%1/bus nije soket ovog korisnika. Postavite XDG_RUNTIME_DIR=/run/user/%1, ili DBUS_SESSION_BUS_ADDRESS, na sesijsku magistralu prozora.</translation>
    </message>
    <message>
        <source>no session bus at %1 (%2). Set XDG_RUNTIME_DIR=/run/user/%3, or DBUS_SESSION_BUS_ADDRESS, to the window&apos;s session bus.</source>
        <translation>nema sesijske magistrale na %1 (%2). Postavite XDG_RUNTIME_DIR=/run/user/%3, ili DBUS_SESSION_BUS_ADDRESS, na sesijsku magistralu prozora.</translation>
    </message>
    <message>
        <source>Start it (Dravelsund), or without a display: systemctl --user start dravelsund</source>
        <translation>Pokrenite ga (Dravelsund), ili bez ekrana: systemctl --user start dravelsund</translation>
    </message>
    <message>
        <source>the window answered with no line of JSON</source>
        <translation>prozor je odgovorio nešto što nije red JSON-a</translation>
    </message>
    <message>
        <source>the window&apos;s answer is too long</source>
        <translation>odgovor prozora je predug</translation>
    </message>
    <message>
        <source>the window did not answer in %1 s</source>
        <translation>prozor nije odgovorio za %1 s</translation>
    </message>
    <message>
        <source>the window did not answer in %1 s; it will not begin this request later</source>
        <translation>prozor nije odgovorio za %1 s; ovaj zahtev neće započeti ni kasnije</translation>
    </message>
    <message>
        <source>Start it from the Start menu (Dravelsund interfejs).</source>
        <translation>Pokrenite ga iz menija Start (Dravelsund interfejs).</translation>
    </message>
    <message>
        <source>the window does not know %1: it is older than dravelsundctl. Close it and start it again</source>
        <translation>prozor ne zna %1: stariji je od dravelsundctl-a. Zatvorite ga i pokrenite ponovo</translation>
    </message>
</context>
<context>
    <name>dravelsundctl</name>
    <message>
        <source>Help: dravelsundctl --help</source>
        <translation>Uputstvo: dravelsundctl --help</translation>
    </message>
    <message>
        <source>&quot;%1&quot;</source>
        <translation>„%1“</translation>
    </message>
    <message>
        <source>no relay %1: the relays are Re1, Re2 and Re3 (or 1, 2 and 3)</source>
        <translation>nema releja %1: releji su Re1, Re2 i Re3 (ili 1, 2 i 3)</translation>
    </message>
    <message>
        <source>no port %1: choose COM1 or COM2</source>
        <translation>nema porta %1: izaberite COM1 ili COM2</translation>
    </message>
    <message>
        <source>relay %1 is named twice</source>
        <translation>relej %1 je naveden dvaput</translation>
    </message>
    <message>
        <source>one word too many: %1</source>
        <translation>suvišna reč %1</translation>
    </message>
    <message>
        <source>%1 needs at least one RELAY=on|off</source>
        <translation>%1 traži bar jedan RELEJ=on|off</translation>
    </message>
    <message>
        <source>%1 is not RELAY=on|off</source>
        <translation>%1 nije RELEJ=on|off</translation>
    </message>
    <message>
        <source>%1 needs at least one relay</source>
        <translation>%1 traži bar jedan relej</translation>
    </message>
    <message>
        <source>unknown command %1</source>
        <translation>nepoznata naredba %1</translation>
    </message>
    <message>
        <source>the window has closed meanwhile</source>
        <translation>prozor je u međuvremenu zatvoren</translation>
    </message>
    <message>
        <source>%1 is no process ID</source>
        <translation>%1 nije ID procesa</translation>
    </message>
    <message>
        <source>no Dravelsund window runs as PID %1</source>
        <translation>nijedan prozor Dravelsund ne radi kao PID %1</translation>
    </message>
    <message>
        <source>no Dravelsund window runs on COM%1</source>
        <translation>nijedan prozor Dravelsund ne radi na COM%1</translation>
    </message>
    <message>
        <source>no Dravelsund window runs. </source>
        <translation>prozor Dravelsund ne radi. </translation>
    </message>
    <message>
        <source>PID %1 on %2</source>
        <translation>PID %1 na %2</translation>
    </message>
    <message>
        <source>%1 Dravelsund windows run (%2): choose one with --pid, or with --com</source>
        <translation>radi %1 prozora Dravelsund (%2): izaberite jedan sa --pid, ili sa --com</translation>
    </message>
    <message>
        <source>the window has closed</source>
        <translation>prozor je zatvoren</translation>
    </message>
    <message>
        <source>it holds a NUL character</source>
        <translation>ime sadrži znak NUL</translation>
    </message>
    <message>
        <source>it is longer than 1024 characters</source>
        <translation>ime je duže od 1024 znaka</translation>
    </message>
    <message>
        <source>that is a folder&apos;s name</source>
        <translation>to je ime direktorijuma</translation>
    </message>
    <message>
        <source>a relative path; give the whole path (/dev/...) or only the name (ttyUSB0)</source>
        <translation>relativna putanja; navedite celu putanju (/dev/…) ili samo ime (ttyUSB0)</translation>
    </message>
    <message>
        <source>the path ends in a slash</source>
        <translation>putanja se završava kosom crtom</translation>
    </message>
    <message>
        <source>%1 needs a relay: Re1, Re2 or Re3</source>
        <translation>%1 traži relej: Re1, Re2 ili Re3</translation>
    </message>
    <message>
        <source>%1 needs a relay and a duration: pulse Re1 500ms</source>
        <translation>%1 traži relej i trajanje: pulse Re1 500ms</translation>
    </message>
    <message>
        <source>%1 needs a duration after the relay, such as 500ms, 1.5s, 2m or 1h</source>
        <translation>%1 traži trajanje posle releja, npr. 500ms, 1.5s, 2m ili 1h</translation>
    </message>
    <message>
        <source>the duration %1 has no unit: %2ms, %2s, %2m or %2h</source>
        <translation>trajanju %1 nedostaje jedinica: %2ms, %2s, %2m ili %2h</translation>
    </message>
    <message>
        <source>the duration %1 is no whole number of milliseconds</source>
        <translation>trajanje %1 nije ceo broj milisekundi</translation>
    </message>
    <message>
        <source>%1 is no duration: such as 500ms, 1.5s, 2m or 1h</source>
        <translation>%1 nije trajanje: npr. 500ms, 1.5s, 2m ili 1h</translation>
    </message>
    <message>
        <source>%1 needs COM1 or COM2</source>
        <translation>%1 traži COM1 ili COM2</translation>
    </message>
    <message>
        <source>%1 needs COM1 or COM2 and a device (&quot;&quot; for the system&apos;s own)</source>
        <translation>%1 traži COM1 ili COM2 i uređaj (&quot;&quot; za sistemski)</translation>
    </message>
    <message>
        <source>%1 is no device name: %2</source>
        <translation>%1 nije ime uređaja: %2</translation>
    </message>
    <message>
        <source>unknown option %1</source>
        <translation>nepoznata opcija %1</translation>
    </message>
    <message>
        <source>%1 takes no value</source>
        <translation>%1 ne uzima vrednost</translation>
    </message>
    <message>
        <source>%1 needs a value</source>
        <translation>%1 traži vrednost</translation>
    </message>
    <message>
        <source>%1 is not plugged in yet: COM%2 stays on it, and the window takes it as soon as it appears</source>
        <translation>%1 još nije priključen: COM%2 ostaje na njemu, a prozor ga uzima čim se pojavi</translation>
    </message>
    <message>
        <source>Usage: dravelsundctl [--com COM1|COM2] [--pid PID] [--json] [COMMAND]

The relays of a running Dravelsund window, from scripts. A script&apos;s request
is a press on the relay: the indicator changes and the line follows it.

Commands:
  status                   the relays, port, device and status, one
                           key=value per line (the command when none is given)
  list                     every window running, one line each, with its PID
  set RELAY=on|off...      several relays in one step: set Re1=on Re3=off
  on RELAY...              switches relays on
  off [RELAY...]           switches relays off; with none, all, in the order
                           TXD, DTR, RTS
  toggle RELAY             switches a relay over
  pulse RELAY DURATION     switches a relay on, and off after the duration:
                           500ms, 1.5s, 2m, 1h (from 1 ms to 24 h)
  port COM1|COM2           chooses the port
  device COM1|COM2 DEVICE  chooses and keeps the device COMn stands for: a
                           path, or a name in /dev (COM7 on Windows); &quot;&quot; for
                           the system&apos;s own. One not plugged in yet is kept
                           too, and taken as soon as it appears
  watch                    the whole state and the rules, then again at every
                           change, one line each, until interrupted or the
                           window ends
  config                   the board&apos;s rules, one key=value per line:
                           Re1.name, Re1.longest, Re1.confirm, the same for
                           Re2 and Re3, interlock, interlock.wait
  config KEY=VALUE...      sets several rules in one step:
                           config Re1.name=&quot;Garage up&quot; Re1.longest=30s
                           interlock=Re1,Re3 interlock.wait=500ms
  hold RELAY... [-- COMMAND [ARG...]]
                           switches relays on while COMMAND runs, or without
                           one until interrupted, then off again; exits with
                           COMMAND&apos;s status. Should hold end otherwise, the
                           window switches them off itself

Relays are Re1, Re2 and Re3, or 1, 2 and 3, in any case; values on, off,
1 and 0. A rule&apos;s value: a name of up to 64 characters; a longest on-time
from 1ms to 24h, or &quot;&quot; for none; yes or no; an interlock of two or three
relays (Re1,Re3), or &quot;&quot; for none; a wait from 0ms to 10s.

Options:
  --com COMn   the window whose port is that COM (the one that holds it open,
               where two windows are on it)
  --pid PID    the window of that process
  --json       the state or the rules as JSON, one object per line
  --help       this text
  --version    the version

Exit status: 0 done, 1 another error (among them a hold whose relay a
request kept from going on during the interlock&apos;s wait), 2 wrong usage
(nothing was sent, or several windows and none chosen) or a request the
board&apos;s rules refuse, 3 no window running, 4 the relays cannot be reached
(the window&apos;s status on standard error), 5 no session bus to find windows
on (it says what to set); hold: COMMAND&apos;s, 127 where there is no such
command (no relay moved), 126 where it cannot be run (its relays went on
and off again). The command never starts a window.

See dravelsundctl(1).
</source>
        <translation>Upotreba: dravelsundctl [--com COM1|COM2] [--pid PID] [--json] [NAREDBA]

Releji prozora Dravelsund koji radi, iz skripti. Zahtev skripte je pritisak
na relej: indikator se menja, a linija ga prati.

Naredbe:
  status                   releji, port, uređaj i status, jedan ključ=vrednost
                           po redu (podrazumevana naredba)
  list                     svi prozori koji rade, po jedan red, sa PID-om
  set RELEJ=on|off...      više releja u jednom koraku: set Re1=on Re3=off
  on RELEJ...              uključuje releje
  off [RELEJ...]           isključuje releje; bez releja sve, redom TXD, DTR,
                           RTS
  toggle RELEJ             prebacuje relej
  pulse RELEJ TRAJANJE     uključuje relej i isključuje ga posle trajanja:
                           500ms, 1.5s, 2m, 1h (od 1 ms do 24 h)
  port COM1|COM2           bira port
  device COM1|COM2 UREĐAJ  bira i pamti uređaj za COMn: putanja, ili ime u
                           /dev (COM7 na Windowsu); &quot;&quot; za sistemski. I
                           uređaj koji još nije priključen se pamti, i uzima
                           se čim se pojavi
  watch                    celo stanje i pravila, pa opet pri svakoj promeni,
                           po jedan red, do prekida ili kraja prozora
  config                   pravila ploče, jedan ključ=vrednost po redu:
                           Re1.name, Re1.longest, Re1.confirm, isto za Re2 i
                           Re3, interlock, interlock.wait
  config KLJUČ=VREDNOST... više pravila u jednom koraku:
                           config Re1.name=&quot;Garaža gore&quot; Re1.longest=30s
                           interlock=Re1,Re3 interlock.wait=500ms
  hold RELEJ... [-- NAREDBA [ARGUMENT...]]
                           uključuje releje dok NAREDBA radi, ili bez nje do
                           prekida, pa ih ponovo isključuje; izlazni kod je
                           kod NAREDBE. Završi li se hold drugačije, prozor
                           ih isključuje sam

Releji su Re1, Re2 i Re3, ili 1, 2 i 3, velikim ili malim slovima; vrednosti
on, off, 1 i 0. Vrednost pravila: ime do 64 znaka; najduže vreme uključenosti
od 1ms do 24h, ili &quot;&quot; za bez ograničenja; yes ili no; blokada dva ili tri
releja (Re1,Re3), ili &quot;&quot; za bez blokade; čekanje od 0ms do 10s.

Opcije:
  --com COMn   prozor čiji je port taj COM (onaj koji ga drži otvorenog, kada
               su dva prozora na njemu)
  --pid PID    prozor tog procesa
  --json       stanje ili pravila u JSON-u, jedan objekat po redu
  --help       ovo uputstvo
  --version    verzija

Izlazni kodovi: 0 uspeh, 1 druga greška (među njima hold čiji relej zahtev
nije pustio da se uključi tokom čekanja blokade), 2 pogrešna upotreba
(ništa nije poslato, ili radi više prozora a nijedan nije izabran) ili
zahtev koji pravila ploče odbijaju, 3 prozor ne radi, 4 releji se ne mogu
dosegnuti (status prozora na standardnoj grešci), 5 nema sesijske
magistrale na kojoj bi se tražili prozori (piše šta treba postaviti); hold:
kod NAREDBE, 127 kada takve naredbe nema (nijedan relej se ne pomera), 126
kada ne može da se pokrene (releji su se uključili i ponovo isključili).
Naredba nikada ne pokreće prozor.

Pogledajte dravelsundctl(1).
</translation>
    </message>
    <message>
        <source>the duration %1 is not from %2</source>
        <translation>trajanje %1 nije od %2</translation>
    </message>
    <message>
        <source>no rule %1: the rules are ReN.name, ReN.longest, ReN.confirm (N from 1 to 3), interlock and interlock.wait</source>
        <translation>nema pravila %1: pravila su ReN.name, ReN.longest, ReN.confirm (N od 1 do 3), interlock i interlock.wait</translation>
    </message>
    <message>
        <source>the rule %1 is given twice</source>
        <translation>pravilo %1 je navedeno dvaput</translation>
    </message>
    <message>
        <source>the name for %1 is longer than %2 characters</source>
        <translation>ime za %1 je duže od %2 znaka</translation>
    </message>
    <message>
        <source>the name for %1 holds a control character</source>
        <translation>ime za %1 sadrži kontrolni znak</translation>
    </message>
    <message>
        <source>%1 to %2</source>
        <translation>%1 do %2</translation>
    </message>
    <message>
        <source>%1: %2 is neither yes nor no</source>
        <translation>%1: %2 nije ni yes ni no</translation>
    </message>
    <message>
        <source>%1: no relay %2: the relays are Re1, Re2 and Re3</source>
        <translation>%1: nema releja %2: releji su Re1, Re2 i Re3</translation>
    </message>
    <message>
        <source>%1: relay %2 is named twice</source>
        <translation>%1: relej %2 je naveden dvaput</translation>
    </message>
    <message>
        <source>%1: %2 is one relay; an interlock binds two or three, such as Re1,Re3</source>
        <translation>%1: %2 je jedan relej; blokada veže dva ili tri, npr. Re1,Re3</translation>
    </message>
    <message>
        <source>1 ms to 24 h</source>
        <translation>1 ms do 24 h</translation>
    </message>
    <message>
        <source>%1 is not KEY=VALUE: config Re1.name=Pump</source>
        <translation>%1 nije KLJUČ=VREDNOST: config Re1.name=Pumpa</translation>
    </message>
    <message>
        <source>%1 needs at least one relay: hold Re1 -- COMMAND</source>
        <translation>%1 traži bar jedan relej: hold Re1 -- NAREDBA</translation>
    </message>
    <message>
        <source>%1 is no relay; a command goes after %2: hold Re1 -- COMMAND</source>
        <translation>%1 nije relej; naredba ide posle %2: hold Re1 -- NAREDBA</translation>
    </message>
    <message>
        <source>a command is missing after %1: hold Re1 -- COMMAND</source>
        <translation>posle %1 nedostaje naredba: hold Re1 -- NAREDBA</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>a pulse of %1 is longer than %2, the longest %3 may stay on: nothing changed</source>
        <translation>impuls od %1 je duži od %2, koliko %3 najduže sme da bude uključen: ništa nije promenjeno</translation>
    </message>
    <message>
        <source>%1 and %2 are both on now: switch one of them off before they are interlocked</source>
        <translation>%1 i %2 su sada oba uključena: isključite jedan pre blokade</translation>
    </message>
    <message>
        <source>%1 and %2 are interlocked and never on together: nothing changed</source>
        <translation>%1 i %2 su u blokadi i nikad nisu uključeni zajedno: ništa nije promenjeno</translation>
    </message>
    <message>
        <source>the window has closed, and its relays are off: the command goes on</source>
        <translation>prozor je zatvoren, a njegovi releji isključeni: naredba radi dalje</translation>
    </message>
    <message>
        <source>%1 did not go on after the interlock&apos;s wait: a request came between; nothing was run</source>
        <translation>%1 se nije uključio posle čekanja blokade: u međuvremenu je stigao drugi zahtev; ništa nije pokrenuto</translation>
    </message>
    <message>
        <source>%1 cannot be run: %2</source>
        <translation>%1 ne može da se pokrene: %2</translation>
    </message>
    <message>
        <source>%1: command not found</source>
        <translation>%1: naredba ne postoji</translation>
    </message>
    <message>
        <source>the window has closed, and its relays are off</source>
        <translation>prozor je zatvoren, a njegovi releji isključeni</translation>
    </message>
</context>
</TS>
