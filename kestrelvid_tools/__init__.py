"""Programs that come with kestrelvid: kestrelvid-list, kestrelvid-monitor,
kestrelvid-record and kestrelvid-testsource. Each is a thin program over the
public methods of kestrelvid.NDIReceiver and kestrelvid.NDISender."""
