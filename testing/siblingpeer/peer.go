// A stand-in for the sibling metrics agent, built on Go's own encoding/gob
// so the agent's record stream is checked against the real codec.
//
//	siblingpeer serve -sock PATH [-send N] [-close-after K]
//	    listens on the Unix socket PATH; on each connection sends N
//	    MetricAgentData records and prints every QuerySample it decodes as
//	    one JSON line; closes the connection after K samples (0: never).
//	siblingpeer decode
//	    decodes QuerySample records from standard input, one JSON line each.
//	siblingpeer emit NAME
//	    writes the gob stream NAME (see emit) to standard output.
package main

import (
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint64
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint64
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

var out = struct {
	sync.Mutex
	enc *json.Encoder
}{enc: json.NewEncoder(os.Stdout)}

func emitLine(v interface{}) {
	out.Lock()
	defer out.Unlock()
	out.enc.Encode(v)
}

// The sample as JSON, bytes in hexadecimal so every byte survives.
func sampleJSON(s *QuerySample) map[string]interface{} {
	var internal map[string]string
	if s.Internal != nil {
		internal = map[string]string{}
		for k, v := range s.Internal {
			internal[k] = hex.EncodeToString(v)
		}
	}
	return map[string]interface{}{
		"Query": s.Query, "Database": s.Database, "User": s.User, "Origin": s.Origin,
		"ApplicationName": s.ApplicationName, "Host": s.Host, "Ts": s.Ts,
		"Latency": s.Latency, "Text": hex.EncodeToString(s.Text), "Truncated": s.Truncated,
		"SampleError": s.SampleError, "SampleWarnings": s.SampleWarnings,
		"PlanSet": s.Plan != nil, "FailedRules": s.FailedRules, "ExplainError": s.ExplainError,
		"ConnectionId": s.ConnectionId, "Internal": internal, "InternalSet": s.Internal != nil,
		"TextEmptyReason": s.TextEmptyReason,
	}
}

func decodeSamples(conn int, r io.Reader, closeAfter int, closer io.Closer) {
	dec := gob.NewDecoder(r)
	for n := 1; ; n++ {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			emitLine(map[string]interface{}{"conn": conn, "end": err.Error()})
			return
		}
		emitLine(map[string]interface{}{"conn": conn, "sample": sampleJSON(&s)})
		if closeAfter > 0 && n == closeAfter {
			closer.Close()
			emitLine(map[string]interface{}{"conn": conn, "closed": n})
			return
		}
	}
}

func serve(args []string) {
	fs := flag.NewFlagSet("serve", flag.ExitOnError)
	sock := fs.String("sock", "", "socket path")
	send := fs.Int("send", 0, "records sent on each connection")
	closeAfter := fs.Int("close-after", 0, "samples read before closing a connection")
	fs.Parse(args)
	os.Remove(*sock)
	l, err := net.Listen("unix", *sock)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	emitLine(map[string]interface{}{"listening": *sock})
	for conn := 1; ; conn++ {
		c, err := l.Accept()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		emitLine(map[string]interface{}{"conn": conn, "accepted": true})
		go func(conn int, c net.Conn) {
			enc := gob.NewEncoder(c)
			for i := 0; i < *send; i++ {
				rec := MetricAgentData{Type: uint8(i % 3), Name: fmt.Sprintf("var%d", i),
					Value: fmt.Sprintf("value%d/conn%d", i, conn)}
				if err := enc.Encode(&rec); err != nil {
					return
				}
			}
		}(conn, c)
		go decodeSamples(conn, c, *closeAfter, c)
	}
}

type extraAgentData struct {
	Before int
	Type   uint8
	Extra  []map[string]float64
	Nested *struct {
		A []int32
		B [3]uint16
		C complex128
		D map[int8]string
	}
	Name  string
	Iface interface{}
	Value string
	After bool
}

func emit(name string) {
	enc := gob.NewEncoder(os.Stdout)
	var err error
	switch name {
	case "agentdata":
		for _, r := range []MetricAgentData{
			{1, "a", "b"}, {0, "skipped", ""}, {255, "name", "value"},
			{2, "ünï", strings.Repeat("x", 5000)},
		} {
			if err = enc.Encode(&r); err != nil {
				break
			}
		}
	case "extra":
		v := extraAgentData{Before: -3, Type: 7, Extra: []map[string]float64{{"x": 1.5, "": 0}, nil},
			Name: "n", Value: "v", After: true}
		v.Nested = &struct {
			A []int32
			B [3]uint16
			C complex128
			D map[int8]string
		}{A: []int32{-1, 0, 1 << 30}, B: [3]uint16{1, 0, 65535}, C: complex(1, -2),
			D: map[int8]string{-128: "lo", 0: ""}}
		if err = enc.Encode(&v); err == nil {
			v.Nested = nil
			v.Type = 9
			err = enc.Encode(&v)
		}
	case "type300":
		err = enc.Encode(&struct {
			Type uint16
			Name string
		}{300, "big"})
	case "wrongkind":
		err = enc.Encode(&struct {
			Type uint8
			Name int
		}{1, 5})
	case "notrecord":
		err = enc.Encode(5)
	case "iface":
		gob.Register(RuleResult{})
		err = enc.Encode(&struct {
			Type  uint8
			Iface interface{}
		}{1, RuleResult{"a", "b"}})
	default:
		err = fmt.Errorf("unknown stream %q", name)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: siblingpeer serve|decode|emit ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "serve":
		serve(os.Args[2:])
	case "decode":
		decodeSamples(0, os.Stdin, 0, nil)
	case "emit":
		if len(os.Args) != 3 {
			os.Exit(2)
		}
		emit(os.Args[2])
	default:
		os.Exit(2)
	}
}
