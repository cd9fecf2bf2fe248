// A tunnel gateway written against Go's yamux library, so that the agent's
// multiplexer is checked by an independent implementation of the protocol.
// Usage: go_gateway CERT KEY LOCAL_PORT; prints "port N", then one line per check
// ("ok NAME" or "fail NAME: why") and "done".
package main

import (
	"bytes"
	"crypto/sha256"
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"

	"github.com/hashicorp/yamux"
)

func say(format string, a ...interface{}) { fmt.Printf(format+"\n", a...) }

func check(name string, err error) {
	if err != nil {
		say("fail %s: %v", name, err)
	} else {
		say("ok %s", name)
	}
}

// Writes a request on a new stream and reads everything the agent sends back.
func exchange(s *yamux.Session, req []byte, closeWrite bool) ([]byte, error) {
	st, err := s.OpenStream()
	if err != nil {
		return nil, err
	}
	defer st.Close()
	st.SetDeadline(time.Now().Add(20 * time.Second))
	if _, err := st.Write(req); err != nil {
		return nil, err
	}
	if closeWrite {
		st.Close()
	}
	return io.ReadAll(st)
}

func expect(s *yamux.Session, req, want []byte) error {
	got, err := exchange(s, req, false)
	if err != nil && len(got) == 0 {
		return err
	}
	if !bytes.Equal(got, want) {
		return fmt.Errorf("got %v, want %v", got, want)
	}
	return nil
}

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		say("fail setup: %v", err)
		return
	}
	localPort, _ := strconv.Atoi(os.Args[3])
	ln, err := tls.Listen("tcp", "127.0.0.1:0", &tls.Config{
		MinVersion: tls.VersionTLS13, Certificates: []tls.Certificate{cert},
		ClientAuth: tls.RequireAnyClientCert, NextProtos: []string{"od-tunnel/1"},
	})
	if err != nil {
		say("fail setup: %v", err)
		return
	}
	say("port %d", ln.Addr().(*net.TCPAddr).Port)
	c, err := ln.Accept()
	if err != nil {
		say("fail accept: %v", err)
		return
	}
	c.SetDeadline(time.Now().Add(20 * time.Second))
	hello := make([]byte, 8)
	if _, err := io.ReadFull(c, hello); err != nil || string(hello[:4]) != "ODTP" {
		say("fail hello: %v %v", err, hello)
		return
	}
	answer := []byte{'O', 'D', 'T', 'P', 0, 0, 2, 0, 1, 0, 1, byte(localPort >> 8), byte(localPort)}
	c.Write(answer)
	c.SetDeadline(time.Time{})

	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = 100 * time.Millisecond
	cfg.ConnectionWriteTimeout = 20 * time.Second
	cfg.LogOutput = io.Discard
	s, err := yamux.Client(c, cfg)
	if err != nil {
		say("fail yamux: %v", err)
		return
	}

	check("ping", expect(s, []byte{2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, []byte{2, 1, 2, 3, 4, 5, 6, 7, 8}))
	check("ports", expect(s, []byte{3, 0, 1, 0, 1, byte(localPort >> 8), byte(localPort)}, []byte{0}))
	check("unknown kind", expect(s, []byte{7, 0, 0}, []byte{3}))
	check("long list", expect(s, []byte{3, 2, 1}, []byte{3}))
	check("port not active", expect(s, []byte{1, 0, 9}, []byte{1}))

	// 64 MiB through the splice to the local echo service and back, under flow control.
	check("bulk", func() error {
		st, err := s.OpenStream()
		if err != nil {
			return err
		}
		defer st.Close()
		st.Write([]byte{1, 0, 1})
		const size = 64 << 20
		sent := sha256.New()
		go func() {
			buf := make([]byte, 1<<16)
			for at := 0; at < size; at += len(buf) {
				for i := range buf {
					buf[i] = byte((at + i) * 7)
				}
				sent.Write(buf)
				if _, err := st.Write(buf); err != nil {
					return
				}
			}
		}()
		// Closed only after everything came back: this library's Close ends our own reading too.
		st.SetReadDeadline(time.Now().Add(120 * time.Second))
		got := make([]byte, size+1)
		n, err := io.ReadFull(st, got)
		if n != size+1 {
			if got[0] != 0 {
				return fmt.Errorf("reply %d", got[0])
			}
			if n-1 != size {
				return fmt.Errorf("%d of %d bytes back: %v", n-1, size, err)
			}
		}
		back := sha256.Sum256(got[1 : size+1])
		if !bytes.Equal(back[:], sent.Sum(nil)) {
			return fmt.Errorf("bytes differ")
		}
		return nil
	}())

	// 512 streams live at once; the 513th is refused alone, the session goes on.
	check("stream limit", func() error {
		var held []*yamux.Stream
		defer func() {
			for _, h := range held {
				h.Close()
			}
		}()
		for i := 0; i < 512; i++ {
			st, err := s.OpenStream()
			if err != nil {
				return fmt.Errorf("stream %d: %v", i, err)
			}
			held = append(held, st)
		}
		extra, err := s.OpenStream()
		if err != nil {
			return err
		}
		extra.SetReadDeadline(time.Now().Add(10 * time.Second))
		_, err = extra.Read(make([]byte, 1))
		if err != yamux.ErrConnectionReset {
			return fmt.Errorf("513th stream: %v", err)
		}
		if s.IsClosed() {
			return fmt.Errorf("session closed")
		}
		return nil
	}())
	check("after the limit", expect(s, []byte{2, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}, []byte{2, 8, 7, 6, 5, 4, 3, 2, 1}))

	// The library's keep-alive pings are answered.
	check("keep-alive", func() error {
		time.Sleep(1 * time.Second)
		if s.IsClosed() {
			return fmt.Errorf("session closed")
		}
		_, err := s.Ping()
		return err
	}())

	// Go-away, then the end of the session.
	check("go-away", func() error {
		if err := s.GoAway(); err != nil {
			return err
		}
		return expect(s, []byte{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, []byte{2, 0, 0, 0, 0, 0, 0, 0, 9})
	}())
	s.Close()
	say("done")
}
